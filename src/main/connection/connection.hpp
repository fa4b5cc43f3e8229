#pragma once

#include "local_response/response.hpp"
#include "main/connection/request.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net = boost::asio;

// What answers a request: given the request, the client as the log shows it and the port of the
// listener that accepted it. It never fails: every failure is an answer. A plain function, called
// once per request, so that handing it costs nothing per request.
using RequestHandler = net::awaitable<Response> (*)(const Request& req, std::string_view client,
                                                    std::uint16_t listener_port);

// Serves one accepted connection with HTTP/1.1 until either side ends it: persistent, requests
// answered in order, each through `handler`. `client` is the peer's address and port as the log
// shows them, made once for the connection's many requests.
net::awaitable<void> connection_task(net::ip::tcp::socket socket, std::string client,
                                     std::uint16_t listener_port, RequestHandler handler);
