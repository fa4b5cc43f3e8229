#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

// Pacing spreads a connection's packets out in time so that a bottleneck on the way is not
// overrun; the kernel paces for the congestion controls that ask for it (BBR, which a system may
// make its default) with a timer per burst. Over the loopback device there is no bottleneck, and
// the timers and their interrupts cost more of the sending CPU than the data does. A connection
// from this machine is therefore sent with Reno, which is never paced; any other keeps the
// system's choice.

// Whether `peer` reaches the server over the loopback device: 127.0.0.0/8, ::1, or an address
// of 127.0.0.0/8 mapped into IPv6.
bool is_loopback_peer(const boost::asio::ip::address& peer);

// Sends on the connected `socket` without pacing when its traffic goes over the loopback device:
// `peer` is a loopback address, or this machine's own address on the socket's end (a browser
// here that was given the machine's network address). A kernel that refuses (the administrator
// may withhold Reno from unprivileged processes) leaves the connection as it was.
void stop_pacing_on_loopback(boost::asio::ip::tcp::socket& socket,
                             const boost::asio::ip::address& peer);
