/*
 * Checks which TCP connections are taken off the system's congestion control and put on "reno":
 * those that stay on this machine, by a loopback address or by one of its own. Each connection
 * test opens a real one through `connect_to`, calls `stop_pacing_on_loopback` on the accepted end
 * and asks the kernel which control that socket now has. Where the kernel offers no such choice,
 * or the machine has no other address, those tests are skipped.
 */
#include "base/kernel_features.hpp"
#include "base/loopback_pacing.hpp"
#include "loopback_connection.hpp"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Returns "?" when the kernel does not answer, which equals no expected name. The length it
// reports may include padding, so the name is cut at its first zero byte.
std::string congestion_control(int fd)
{
    char name[32] = {};
    socklen_t length = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0)
        return "?";
    return std::string(name, ::strnlen(name, length));
}

// An IPv4 address of one of this machine's interfaces that is up, other than loopback.
std::optional<net::ip::address> own_network_address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<net::ip::address> found;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        // An interface without an address is listed with a null `ifa_addr`, so that is tested
        // before the family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP) ||
            (it->ifa_flags & IFF_LOOPBACK))
            continue;
        // The kernel gives the address in network byte order, while `address_v4` takes an integer
        // in host order.
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        found = net::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return found;
}

constexpr const char* NO_CHOICE =
    "this kernel does not let a process choose its congestion control";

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
        GTEST_SKIP() << NO_CHOICE;
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    auto loopback = connect_to(acceptor);
    stop_pacing_on_loopback(loopback.served, loopback.served.remote_endpoint().address());
    EXPECT_EQ(congestion_control(loopback.served.native_handle()), "reno");

    // Any other peer keeps the system's choice.
    auto other = connect_to(acceptor);
    const std::string before = congestion_control(other.served.native_handle());
    // The socket is again a loopback one, but the address passed in is neither loopback nor the
    // socket's own, and it is the address that decides.
    stop_pacing_on_loopback(other.served, net::ip::make_address("192.0.2.7"));
    EXPECT_EQ(congestion_control(other.served.native_handle()), before);
}

// A client here that was given the machine's network address reaches it over the loopback
// device too, from that same address.
TEST(LoopbackPacing, AConnectionToThisMachinesOwnAddressIsSentUnpacedToo)
{
    if (!kernel_features().has_unpaced_congestion_control)
        GTEST_SKIP() << NO_CHOICE;
    auto own = own_network_address();
    if (!own)
        GTEST_SKIP() << "this machine has no network address but loopback";
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(*own, 0));
    auto conn = connect_to(acceptor);
    // The client binds no address, so the system picks its source; the case is tested only if that
    // is the same address it connects to.
    ASSERT_EQ(conn.served.remote_endpoint().address(), *own);

    stop_pacing_on_loopback(conn.served, conn.served.remote_endpoint().address());
    EXPECT_EQ(congestion_control(conn.served.native_handle()), "reno");
}

} // namespace
