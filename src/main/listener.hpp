#pragma once

#include "base/worker_loops.hpp"
#include "main/connection/connection.hpp"

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// Binds a listener to "0.0.0.0:PORT" directly, or resolves "localhost:PORT" and keeps the first
// address that binds. Blocks on name resolution: call it off the worker threads.
boost::system::result<net::ip::tcp::acceptor>
bind_listener(net::io_context& ioc, const std::string& host, std::uint16_t port);

// Accepts connections forever, each served by a connection task of its own on one of `loops`,
// which outlive the task, with its requests answered by `handler`.
net::awaitable<void> accept_loop(net::ip::tcp::acceptor acceptor, std::uint16_t listener_port,
                                 WorkerLoops& loops, RequestHandler handler);
