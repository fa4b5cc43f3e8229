#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net = boost::asio;

// Serves one accepted connection with HTTP/1.1 until either side ends it: persistent, requests
// answered in order, each through handle_response. `client` is the peer's address and port as
// the log shows them, made once for the connection's many requests.
net::awaitable<void> connection_task(net::ip::tcp::socket socket, std::string client,
                                     std::uint16_t listener_port);

// Closes up to `n` of this thread's connections that have waited between two requests the
// longest, with nothing read of the next request and nothing left to send, which a server may
// close at any time: they make room when descriptors run out. Never one with a request under
// way. Returns how many it closed. Call it on the worker thread whose connections to close.
std::size_t close_longest_idle(std::size_t n);
