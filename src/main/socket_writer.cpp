/*
 * Tries a synchronous write first and suspends only for what the socket did not take.
 */
#include "main/socket_writer.hpp"

#include "base/runtime.hpp"

#include <tuple>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

using boost::system::error_code;

net::awaitable<error_code> write_all(SocketWriter& writer,
                                     std::span<const net::const_buffer> buffers)
{
    error_code ec;
    std::size_t n = net::write(writer, buffers, ec);
    // Success returns here too, as does any failure that waiting for room cannot cure.
    if (ec != net::error::would_block)
        co_return ec;
    boost::beast::buffers_suffix<std::span<const net::const_buffer>> rest(buffers);
    // Without this, the `n` bytes already taken would go out twice.
    rest.consume(n);
    std::tie(ec, std::ignore) = co_await net::async_write(writer, rest, use_nothrow);
    co_return ec;
}
