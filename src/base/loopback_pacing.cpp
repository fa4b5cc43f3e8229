/*
 * Moves a connection to Reno when its traffic stays on this machine, judged by the peer's address
 * first and then by comparing it with the socket's local address. The kernel probe makes the same
 * setsockopt call on a socket of its own, and its answer decides whether connections try at all.
 */
#include "base/loopback_pacing.hpp"

#include "base/kernel_features.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>

bool is_loopback_peer(const boost::asio::ip::address& peer)
{
    if (peer.is_v4())
        return peer.to_v4().is_loopback();
    const auto v6 = peer.to_v6();
    // An IPv4 peer on an IPv6 socket appears in mapped form, which the IPv6 loopback test does not
    // match.
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

void stop_pacing_on_loopback(boost::asio::ip::tcp::socket& socket,
                             const boost::asio::ip::address& peer)
{
    if (!kernel_features().has_unpaced_congestion_control)
        return;
    if (!is_loopback_peer(peer)) {
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        if (ec || local.address() != peer)
            return;
    }
    (void)choose_unpaced_congestion_control(socket.native_handle());
}

bool choose_unpaced_congestion_control(int fd)
{
    static constexpr std::string_view RENO = "reno";
    return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, RENO.data(),
                        static_cast<socklen_t>(RENO.size())) == 0;
}
