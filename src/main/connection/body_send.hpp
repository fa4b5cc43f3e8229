#pragma once

#include "local_response/response.hpp"
#include "main/connection/response_head.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net = boost::asio;

// Writes all of `buffers` to the non-blocking `socket`: as far as the socket takes at once
// without a trip through the scheduler (an asynchronous write that completes at once is still
// delivered as a queued handler, a turn of the event loop per write), then the rest once the
// socket has room. `more_follows` sends it with MSG_MORE: the kernel then adds the next write to
// the same segment instead of sending each on its own.
net::awaitable<boost::system::error_code> write_all(net::ip::tcp::socket& socket,
                                                    std::span<const net::const_buffer> buffers,
                                                    bool more_follows = false);

// Makes the head of the response being sent, as text, for the length its body goes out with
// (nothing for a stream of unknown length).
class HeadMaker {
public:
    virtual HeadText head(std::optional<std::uint64_t> length) const = 0;

protected:
    ~HeadMaker() = default;
};

// Sends the head that `heads` makes and then `body` to the non-blocking `socket`. A body of known
// length goes out as exactly that many bytes: one that ends short fails the connection, since the
// client could not tell where the next response starts, and one that grew is cut. A whole file
// takes its length from its status right after its first bytes are read (or, sent from the page
// cache, right before), and its head is made then. A stream goes out framed in the chunked coding
// if `is_chunked`, else up to its end (the connection then closes); its head goes out at once
// when its first bytes are not there yet, and it fails as soon as the client is seen gone while
// it has nothing to send.
net::awaitable<boost::system::error_code>
send_body(net::ip::tcp::socket& socket, const HeadMaker& heads, Body& body, bool is_chunked);
