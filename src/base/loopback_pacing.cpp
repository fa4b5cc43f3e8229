/*
 * Moves a connection whose peer is this same machine to the unpaced congestion control, if the
 * kernel probe found that usable.
 */
#include "base/loopback_pacing.hpp"

#include "base/congestion_control.hpp"
#include "base/kernel_features.hpp"

bool is_loopback_peer(const boost::asio::ip::address& peer)
{
    if (peer.is_v4())
        return peer.to_v4().is_loopback();
    const auto v6 = peer.to_v6();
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
        // Without a local address to compare, the connection keeps the system's choice.
        if (ec || local.address() != peer)
            return;
    }
    (void)choose_unpaced_congestion_control(socket.native_handle());
}
