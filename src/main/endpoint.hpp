#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

// A client's address as the operator reads it: "1.2.3.4:80" or "[::1]:80".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);
