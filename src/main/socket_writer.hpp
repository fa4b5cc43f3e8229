#pragma once

#include <cstddef>
#include <span>
#include <sys/socket.h>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net = boost::asio;

// A connection's socket as the response writers use it. A write that more bytes follow at once
// carries MSG_MORE: the kernel then adds the next write to the same segment instead of sending
// each on its own, and a full socket or the next plain write sends what it holds.
//
// The socket must be non-blocking: the synchronous writes never wait, they fail with
// would_block when the socket is full.
class SocketWriter {
public:
    using executor_type = net::ip::tcp::socket::executor_type;

    explicit SocketWriter(net::ip::tcp::socket& socket) : socket_(socket) {}

    executor_type get_executor() { return socket_.get_executor(); }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return socket_.async_send(buffers, flags(), std::forward<Token>(token));
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec)
    {
        return socket_.send(buffers, flags(), ec);
    }
    template <class ConstBuffers> std::size_t write_some(const ConstBuffers& buffers)
    {
        return socket_.send(buffers, flags());
    }

    net::ip::tcp::socket& socket() { return socket_; }

    bool more_follows = false;

private:
    int flags() const { return more_follows ? MSG_MORE : 0; }

    net::ip::tcp::socket& socket_;
};

// Writes all of `buffers`: as far as the socket takes at once without a trip through the
// scheduler (an asynchronous write that completes at once is still delivered as a queued
// handler, a turn of the event loop per write), then the rest once the socket has room.
net::awaitable<boost::system::error_code> write_all(SocketWriter& writer,
                                                    std::span<const net::const_buffer> buffers);
