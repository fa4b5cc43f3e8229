#pragma once

#include <utility>

#include <boost/asio/ip/tcp.hpp>

// A connection to `acceptor`: the client's end, and the end the server accepted.
struct Connection {
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket served;
};

inline Connection connect_to(boost::asio::ip::tcp::acceptor& acceptor)
{
    boost::asio::ip::tcp::socket client(acceptor.get_executor());
    client.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket served = acceptor.accept();
    return {std::move(client), std::move(served)};
}
