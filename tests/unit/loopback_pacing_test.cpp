#include "base/kernel_features.hpp"
#include "base/loopback_pacing.hpp"

#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace net = boost::asio;
using net::ip::tcp;

namespace {

std::string congestion_control(int fd)
{
    char name[32] = {};
    socklen_t length = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0)
        return "?";
    return std::string(name, ::strnlen(name, length));
}

TEST(LoopbackPacing, OnlyLoopbackAddressesAreLoopbackPeers)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.200.3.4", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false},
        {"192.168.1.20", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::ffff:10.0.0.1", false},
        {"fe80::1", false},
        {"2001:db8::127", false},
        {"::127.0.0.1", false},
    };
    for (auto [text, is_loopback] : cases)
        EXPECT_EQ(is_loopback_peer(net::ip::make_address(text)), is_loopback) << text;
}

// A connection over the loopback device, as the server accepts it.
TEST(LoopbackPacing, ALoopbackConnectionIsSentWithTheUnpacedControl)
{
    if (!kernel_features().has_unpaced_congestion_control)
        GTEST_SKIP() << "this kernel does not let a process choose its congestion control";
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();

    stop_pacing_on_loopback(served.native_handle(), served.remote_endpoint().address());
    EXPECT_EQ(congestion_control(served.native_handle()), "reno");

    // Any other peer keeps the system's choice.
    tcp::socket other_client(ioc);
    other_client.connect(acceptor.local_endpoint());
    tcp::socket other = acceptor.accept();
    const std::string before = congestion_control(other.native_handle());
    stop_pacing_on_loopback(other.native_handle(), net::ip::make_address("192.0.2.7"));
    EXPECT_EQ(congestion_control(other.native_handle()), before);
}

} // namespace
