#pragma once

#include "local_response/response.hpp"
#include "main/connection/request.hpp"

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

// The server's only request handler: logs the request and answers it. Never fails: every
// failure to resolve the request is the 404 answer, but for want of descriptors, the 503.
// `client` is the peer as format_endpoint() gives it.
net::awaitable<Response> handle_response(const Request& req, std::string_view client,
                                         std::uint16_t listener_port);
