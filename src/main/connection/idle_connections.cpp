#include "main/connection/idle_connections.hpp"

#include "base/runtime.hpp"
#include "base/set_once.hpp"

#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>

namespace bi = boost::intrusive;
using boost::system::error_code;

namespace {

// This worker thread's waiting connections, the longest waiting first: each starts its wait at
// the back. Only its own thread touches it, so a wait costs a few pointer writes and no lock.
thread_local bi::list<IdleConnection, bi::constant_time_size<false>> IDLE_CONNECTIONS;

// Written once before the first request, only read after: the path of a cached answer never
// reads it, only a request that ran out of descriptors.
SetOnce<WorkerLoops*> ROOM_WORKERS;

// Whether the client has sent bytes that the connection has not read. A connection stays in the
// list until its task resumes, which may come well after its next request has arrived.
bool has_unread_bytes(net::ip::tcp::socket& socket)
{
    int unread = 0;
    return ::ioctl(socket.native_handle(), FIONREAD, &unread) != 0 || unread > 0;
}

} // namespace

IdleConnection::IdleConnection(net::ip::tcp::socket& s) : socket(&s)
{
    IDLE_CONNECTIONS.push_back(*this);
}

std::size_t close_longest_idle(std::size_t n)
{
    std::size_t closed = 0;
    for (auto it = IDLE_CONNECTIONS.begin(); closed < n && it != IDLE_CONNECTIONS.end();) {
        IdleConnection& idle = *it;
        if (has_unread_bytes(*idle.socket)) {
            ++it;
            continue;
        }
        it = IDLE_CONNECTIONS.erase(it);
        idle.is_closed_for_room = true;
        // With nothing unread, the close ends the connection with a FIN, after whatever of the
        // last answer the kernel still holds for the client. The descriptor is free at once; the
        // connection's wait then ends, and its task with it.
        error_code ignored;
        idle.socket->close(ignored);
        ++closed;
    }
    return closed;
}

net::awaitable<std::size_t> make_room(WorkerLoops& loops, std::size_t room)
{
    const std::size_t each = (room + loops.size() - 1) / loops.size();
    std::size_t closed = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        auto [e, n] = co_await net::co_spawn(
            loops.at(i),
            [each]() -> net::awaitable<std::size_t> { co_return close_longest_idle(each); },
            use_nothrow);
        closed += e ? 0 : n;
    }
    co_return closed;
}

void set_room_workers(WorkerLoops& loops)
{
    (void)ROOM_WORKERS.set(&loops);
}

net::awaitable<std::size_t> make_room_on_every_worker(std::size_t room)
{
    if (auto* const* loops = ROOM_WORKERS.get())
        co_return co_await make_room(**loops, room);
    co_return close_longest_idle(room);
}
