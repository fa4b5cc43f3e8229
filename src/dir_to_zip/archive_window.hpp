#pragma once

#include <algorithm>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace net = boost::asio;

// The part of a laid-out archive that one answer sends, bytes [first, end) of the whole.
struct WindowBounds {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Where a span of the archive's bytes meets a window: [from, to) counted from the span's start,
// empty (from == to) when it lies outside.
struct SpanInWindow {
    std::uint64_t from = 0;
    std::uint64_t to = 0;

    bool is_empty() const { return from == to; }
};

// The part of the span of `size` bytes at archive offset `at` that `window` covers.
inline SpanInWindow span_in_window(WindowBounds window, std::uint64_t at, std::uint64_t size)
{
    const std::uint64_t from = std::clamp(window.first, at, at + size) - at;
    const std::uint64_t to = std::clamp(window.end, at, at + size) - at;
    return from < to ? SpanInWindow{from, to} : SpanInWindow{};
}

// The archive written front to back at its place, of which only the window's bytes reach the
// sink: a part of an archive is the very bytes the whole has there, made by the same steps. Bytes
// outside the window may be passed over without being made (`skip`).
//
// Sink: `net::awaitable<error_code> write_all(net::const_buffer)` that writes everything or fails.
template <class Sink> class ArchiveWindow {
public:
    ArchiveWindow(Sink sink, WindowBounds bounds) : sink_(std::move(sink)), bounds_(bounds) {}

    // Writes what of `bytes`, the archive's bytes at the current offset, lies in the window.
    net::awaitable<boost::system::error_code> put(net::const_buffer bytes)
    {
        const SpanInWindow part = span_in_window(bounds_, at_, bytes.size());
        at_ += bytes.size();
        if (part.is_empty())
            co_return boost::system::error_code{};
        co_return co_await sink_.write_all(
            net::buffer(static_cast<const char*>(bytes.data()) + part.from, part.to - part.from));
    }

    // Moves past `size` bytes that lie outside the window.
    void skip(std::uint64_t size) { at_ += size; }

    // Whether any of the `size` bytes from the current offset on lies in the window.
    bool wants(std::uint64_t size) const { return wants_at(at_, size); }
    bool wants_at(std::uint64_t at, std::uint64_t size) const
    {
        return !span_in_window(bounds_, at, size).is_empty();
    }

    // Whether every byte of the window is written: nothing after it needs making.
    bool is_done() const { return at_ >= bounds_.end; }

    Sink& sink() { return sink_; }

private:
    Sink sink_;
    WindowBounds bounds_;
    std::uint64_t at_ = 0;
};
