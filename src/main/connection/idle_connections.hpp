#pragma once

#include "base/worker_loops.hpp"

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

namespace net = boost::asio;

// A connection that waits for its next request: in its worker thread's list of idle connections
// from its making until it goes, however its wait ends. Made and dropped on that thread alone.
struct IdleConnection
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    explicit IdleConnection(net::ip::tcp::socket& s);
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    net::ip::tcp::socket* socket;
    // Set when the socket was closed to make room: the wait ends, and the connection with it.
    bool is_closed_for_room = false;
};

// Closes up to `n` of this thread's idle connections, those that have waited the longest first,
// which a server may close at any time: they make room when descriptors run out. One whose
// client has sent anything since its last answer is passed over, as one with a request under way
// always is: its request would be lost, and the reset that closing unread bytes sends could throw
// away the end of that answer. Returns how many it closed. Call it on the worker thread whose
// connections to close.
std::size_t close_longest_idle(std::size_t n);

// Closes about `room` idle connections, shared among the workers of `loops`, each closing its
// own longest waiting; returns how many were closed.
net::awaitable<std::size_t> make_room(WorkerLoops& loops, std::size_t room);

// The workers make_room_on_every_worker asks, set once at start, before any request.
void set_room_workers(WorkerLoops& loops);

// make_room on every worker, for a request that found no descriptor left. Before the workers are
// set (a test that runs the dispatcher on a loop of its own), only the calling thread's own
// connections are closed.
net::awaitable<std::size_t> make_room_on_every_worker(std::size_t room);
