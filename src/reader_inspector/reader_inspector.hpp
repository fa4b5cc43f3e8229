#pragma once

#include "base/recycled_memory.hpp"
#include "logger/log_msg.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// The most chunks an inspector keeps valid at once.
inline constexpr std::size_t MAX_HELD_CHUNKS = 8;

// Turns a byte reader into the chunks of a response body, and counts every chunk towards the
// transfer rate: exactly one Bytes sample per chunk, counted when read.
//
// Reader: `net::awaitable<boost::system::result<std::size_t>> read_some(net::mutable_buffer)`,
// 0 bytes at the end; net::error::would_block when nothing has come for a while (the body's
// maker is busy elsewhere). Optionally `bool is_ready() const`: a read would not wait.
//
// A chunk is a view of a read buffer, handed on without copying. Each of the `held` latest
// chunks has a buffer of its own (one by default), so a chunk stays valid until `held` more have
// been pulled: the connection can send several in one write.
template <class Reader> class ReaderInspector {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 4096;

    struct Held {
        std::size_t chunks;
    };

    // Allocates nothing until the first pull; reads at most 4096 bytes at a time.
    explicit ReaderInspector(Reader reader, Held held = {1})
        : reader_(std::move(reader)), capacity_(DEFAULT_CAPACITY),
          held_(std::clamp<std::size_t>(held.chunks, 1, MAX_HELD_CHUNKS))
    {
    }

    // Allocates the read buffer now; reads at most `capacity` bytes at a time.
    ReaderInspector(Reader reader, std::size_t capacity)
        : reader_(std::move(reader)), buf_(take_recycled_bytes(capacity)), capacity_(capacity)
    {
    }

    // The next chunk, of at most `limit` bytes, valid until chunks_held() more have been pulled.
    // An empty buffer is the end of the body; an error ends it too and is reported once, after
    // which only the end is. All but would_block: nothing for now, and the next pull reads on.
    net::awaitable<boost::system::result<net::const_buffer>>
    next_chunk(std::uint64_t limit = UINT64_MAX)
    {
        if (!reader_)
            co_return net::const_buffer{};
        const net::mutable_buffer slot = next_slot(limit);
        co_return delivered(slot, co_await reader_->read_some(slot));
    }

    // next_chunk() when the reader has the bytes at once (a file's pages in memory), without the
    // wait a coroutine costs even when it does not wait; nothing when they are to be read by
    // next_chunk().
    std::optional<boost::system::result<net::const_buffer>>
    next_chunk_now(std::uint64_t limit = UINT64_MAX) requires
        requires(Reader& r, net::mutable_buffer b)
    {
        r.read_now(b);
    }
    {
        if (!reader_)
            return net::const_buffer{};
        const net::mutable_buffer slot = next_slot(limit);
        auto n = reader_->read_now(slot);
        if (!n)
            return std::nullopt;
        return delivered(slot, *n);
    }

    std::size_t chunks_held() const { return held_; }

    // Whether the next chunk is there already, so that pulling it will not wait.
    bool is_next_chunk_ready() const
    {
        if constexpr (requires(const Reader& r) { r.is_ready(); })
            return reader_ && reader_->is_ready();
        else
            return false;
    }

    // Has a reader that can move its next bytes to the socket `socket` without reading them here
    // (sendfile) pass at most `limit` of them, counted as a chunk is. Nothing when they are to be
    // read instead; would_block when the socket has no room.
    std::optional<boost::system::result<std::size_t>> pass_to(int socket,
                                                              std::uint64_t limit) requires
        requires(Reader& r)
    {
        r.pass_to(socket, limit);
    }
    {
        if (!reader_)
            return std::nullopt;
        auto passed = reader_->pass_to(socket, limit);
        if (passed && *passed)
            update_stats(**passed);
        return passed;
    }

private:
    // The buffer the next chunk is read into, of at most `limit` bytes.
    net::mutable_buffer next_slot(std::uint64_t limit)
    {
        if (!buf_)
            buf_ = take_recycled_bytes(capacity_ * held_);
        char* slot = buf_.get() + capacity_ * next_slot_;
        return {slot, static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, limit))};
    }

    // The chunk that a read of `n` bytes into `slot` delivers.
    boost::system::result<net::const_buffer> delivered(net::mutable_buffer slot,
                                                       boost::system::result<std::size_t> n)
    {
        if (!n && n.error() == net::error::would_block)
            return n.error();
        if (!n || *n == 0) {
            reader_.reset(); // closes the reader now, not when the response goes
            if (!n)
                return n.error();
            return net::const_buffer{};
        }
        update_stats(*n);
        next_slot_ = (next_slot_ + 1) % held_;
        return net::const_buffer(slot.data(), *n);
    }

    std::optional<Reader> reader_;
    // `held_` slots of `capacity_` bytes, in the worker's recycled memory: a body's buffer is made
    // and dropped with each answer.
    RecycledBytes buf_;
    std::size_t capacity_;
    std::size_t held_ = 1;
    std::size_t next_slot_ = 0;
};
