#pragma once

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
