#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net = boost::asio;

// Serves one accepted connection with HTTP/1.1 until either side ends it: persistent, requests
// answered in order, each through handle_response.
net::awaitable<void> connection_task(net::ip::tcp::socket socket, net::ip::tcp::endpoint client,
                                     std::uint16_t listener_port);
