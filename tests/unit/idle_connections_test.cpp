#include "loopback_connection.hpp"
#include "main/connection/idle_connections.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

using net::ip::tcp;

namespace {

// Bounds every wait for bytes, so that a test that goes wrong ends by itself.
constexpr int WAIT_MS = 5000;

// The last answer of a connection, still on its way to a client that has not read it.
const std::string ANSWER(1000, 'a');
const std::string NEXT_REQUEST = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// A connection through `acceptor` whose served end has sent ANSWER, which the client has not read.
Connection answered(tcp::acceptor& acceptor)
{
    Connection connection = connect_to(acceptor);
    EXPECT_EQ(::send(connection.served.native_handle(), ANSWER.data(), ANSWER.size(), 0),
              static_cast<ssize_t>(ANSWER.size()));
    return connection;
}

bool is_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, WAIT_MS) == 1;
}

// What `fd` receives: the bytes, up to `n` (all until the end when 0), and how it ended: 0 at an
// orderly end, else the errno of the read (ECONNRESET for a reset, ETIMEDOUT when nothing came).
struct Received {
    std::string bytes;
    int end = 0;
};

Received receive(int fd, std::size_t n = 0)
{
    Received got;
    std::array<char, 4096> buf;
    while (n == 0 || got.bytes.size() < n) {
        if (!is_readable(fd)) {
            got.end = ETIMEDOUT;
            return got;
        }
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0) {
            got.end = errno;
            return got;
        }
        if (r == 0)
            return got;
        got.bytes.append(buf.data(), static_cast<std::size_t>(r));
    }
    return got;
}

} // namespace

// A client may send its next request before it has read the last answer (a pipelining client
// does). Until the connection's task resumes, the connection is still in the list of idle ones;
// closing it then would lose the request, and closing a socket with unread bytes resets the
// connection, which throws away the end of the answer still on its way.
TEST(IdleConnections, OneWhoseNextRequestHasArrivedIsNotClosedTheOthersEndInOrder)
{
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    Connection pipelining = answered(acceptor);
    Connection quiet = answered(acceptor);
    Connection other = answered(acceptor);
    // The pipelining connection has waited the longest.
    IdleConnection pipelining_idle(pipelining.served);
    IdleConnection quiet_idle(quiet.served);
    IdleConnection other_idle(other.served);
    ASSERT_EQ(
        ::send(pipelining.client.native_handle(), NEXT_REQUEST.data(), NEXT_REQUEST.size(), 0),
        static_cast<ssize_t>(NEXT_REQUEST.size()));
    ASSERT_TRUE(is_readable(pipelining.served.native_handle()));

    EXPECT_EQ(close_longest_idle(3), 2u);

    EXPECT_FALSE(pipelining_idle.is_closed_for_room);
    EXPECT_TRUE(pipelining.served.is_open());
    EXPECT_TRUE(quiet_idle.is_closed_for_room);
    EXPECT_TRUE(other_idle.is_closed_for_room);
    // The closed ones end in order, after the whole answer: no reset.
    for (Connection* closed : {&quiet, &other}) {
        Received got = receive(closed->client.native_handle());
        EXPECT_EQ(got.end, 0);
        EXPECT_EQ(got.bytes, ANSWER);
    }
    // The pipelining one gets its answer whole and goes on: its request is there to be read.
    Received got = receive(pipelining.client.native_handle(), ANSWER.size());
    EXPECT_EQ(got.end, 0);
    EXPECT_EQ(got.bytes, ANSWER);
    EXPECT_EQ(receive(pipelining.served.native_handle(), NEXT_REQUEST.size()).bytes, NEXT_REQUEST);
}
