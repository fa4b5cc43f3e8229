#pragma once

#include "local_response/response.hpp"
#include "logger/log_msg.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

// Turns an asynchronous byte reader (anything with async_read_some, such as an open file or the
// read end of a pipe) into the chunks of a response body, and counts every chunk towards the
// transfer rate: exactly one Bytes sample per chunk, counted when read.
//
// A chunk is a view of a read buffer, handed on without copying. Each of the `held` latest
// chunks has a buffer of its own (one by default), so a chunk stays valid until `held` more have
// been pulled: the connection can send several in one write.
template <class Reader> class ReaderInspector final : public ChunkStream {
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
        : reader_(std::move(reader)), buf_(std::make_unique_for_overwrite<char[]>(capacity)),
          capacity_(capacity)
    {
    }

    net::awaitable<boost::system::result<net::const_buffer>> next_chunk() override
    {
        if (!reader_)
            co_return net::const_buffer{};
        if (!buf_)
            buf_ = std::make_unique_for_overwrite<char[]>(capacity_ * held_);
        char* slot = buf_.get() + capacity_ * next_slot_;
        auto [ec, n] = co_await reader_->async_read_some(net::buffer(slot, capacity_),
                                                         net::as_tuple(net::use_awaitable));
        if (ec == net::error::would_block)
            co_return ec; // nothing for now; the next pull reads on
        if (ec || n == 0) {
            reader_.reset(); // closes the file or pipe end now, not when the response goes
            if (ec && ec != net::error::eof)
                co_return ec;
            co_return net::const_buffer{};
        }
        update_stats(static_cast<std::uint32_t>(n));
        next_slot_ = (next_slot_ + 1) % held_;
        co_return net::const_buffer(slot, n);
    }

    std::size_t chunks_held() const override { return held_; }

    bool is_next_chunk_ready() const override
    {
        if constexpr (requires(const Reader& r) { r.is_ready(); })
            return reader_ && reader_->is_ready();
        else
            return false;
    }

    bool can_send_in_kernel() const override { return reader_ && sends_in_kernel<Reader>; }

    // The reader's own way of sending, when it has one; the bytes it sends are counted in
    // pieces no larger than the chunks it reads.
    std::optional<boost::system::result<std::size_t>> send_in_kernel(int socket,
                                                                     std::uint64_t limit) override
    {
        if constexpr (sends_in_kernel<Reader>) {
            if (!reader_)
                return std::nullopt;
            auto sent = reader_->send_in_kernel(socket, limit);
            if (sent && *sent) {
                for (std::size_t left = **sent; left != 0;) {
                    std::size_t piece = std::min(left, capacity_);
                    update_stats(static_cast<std::uint32_t>(piece));
                    left -= piece;
                }
            }
            return sent;
        } else {
            (void)socket;
            (void)limit;
            return std::nullopt;
        }
    }

private:
    template <class R>
    static constexpr bool sends_in_kernel = requires(R& r, int socket, std::uint64_t limit)
    {
        {r.send_in_kernel(socket, limit)};
    };

    std::optional<Reader> reader_;
    std::unique_ptr<char[]> buf_; // `held_` slots of `capacity_` bytes
    std::size_t capacity_;
    std::size_t held_ = 1;
    std::size_t next_slot_ = 0;
};
