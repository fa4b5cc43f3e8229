#include "main/listener.hpp"

#include "base/fd.hpp"
#include "base/loopback_pacing.hpp"
#include "base/runtime.hpp"
#include "logger/log_msg.hpp"
#include "main/connection/connection.hpp"
#include "main/connection/idle_connections.hpp"
#include "main/endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/errc.hpp>

using boost::system::error_code;
using net::ip::tcp;

namespace {

constexpr int LISTEN_BACKLOG = 1024;
// Out of descriptors or memory, accept fails at once until something is released; the pause
// keeps the loop from spinning a core meanwhile.
constexpr auto EXHAUSTED_ACCEPT_PAUSE = std::chrono::milliseconds(100);
// Clients that keep connections open without asking anything would otherwise hold every
// descriptor and lock new clients out. So once descriptors run short, the connections that have
// waited between requests the longest are closed, as a server may close them at any time, before
// the next accept. Running short is seen without a system call or a shared count: the kernel
// gives a new socket the lowest free number, so a number within this share of the limit means
// nearly every descriptor below it is taken. The room kept is for what requests open (files,
// listings, a ZIP's walk) and for the next clients; under a low limit a share would leave too
// little for either, hence the floor.
constexpr std::size_t ROOM_SHARE = 16;
constexpr std::size_t MIN_ROOM = 8;

error_code bind_one(tcp::acceptor& acceptor, const tcp::endpoint& ep)
{
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec)
        return ec;
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(ep, ec);
    if (!ec)
        acceptor.listen(LISTEN_BACKLOG, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

class ResolveCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "resolve"; }
    std::string message(int) const override { return "could not resolve to any address"; }
};

const ResolveCategory RESOLVE_CATEGORY;

bool is_resource_exhaustion(const error_code& ec)
{
    namespace errc = boost::system::errc;
    return is_out_of_descriptors(ec) || ec == errc::no_buffer_space ||
           ec == errc::not_enough_memory;
}

struct Room {
    std::size_t size = MIN_ROOM;
    // The lowest descriptor number that leaves less than `size` free.
    int mark = std::numeric_limits<int>::max();
};

Room room_to_keep()
{
    Room room;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return room;
    room.size = std::max(static_cast<std::size_t>(limit.rlim_cur) / ROOM_SHARE, MIN_ROOM);
    const rlim_t mark = limit.rlim_cur > room.size ? limit.rlim_cur - room.size : 0;
    room.mark = static_cast<int>(std::min<rlim_t>(mark, std::numeric_limits<int>::max()));
    return room;
}

} // namespace

boost::system::result<tcp::acceptor> bind_listener(net::io_context& ioc, const std::string& host,
                                                   std::uint16_t port)
{
    tcp::acceptor acceptor(ioc);
    error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (!ec) {
        if (auto bind_ec = bind_one(acceptor, tcp::endpoint(address, port)))
            return bind_ec;
        return acceptor;
    }
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        return ec;
    if (results.empty())
        return error_code(1, RESOLVE_CATEGORY);
    for (const auto& entry : results) {
        ec = bind_one(acceptor, entry.endpoint());
        if (!ec)
            return acceptor;
    }
    return ec;
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::uint16_t listener_port,
                                 WorkerLoops& loops, RequestHandler handler)
{
    net::steady_timer pause(co_await net::this_coro::executor);
    const Room room = room_to_keep();
    // Connections go to the workers in turn: under a load of many connections each worker gets
    // its share, and nothing but this task's own count decides where one goes.
    std::size_t turn = 0;
    for (;;) {
        net::any_io_executor worker = loops.at(turn).get_executor();
        auto [ec, socket] = co_await acceptor.async_accept(worker, use_nothrow);
        if (ec) {
            if (is_out_of_descriptors(ec) && co_await make_room(loops, room.size) > 0)
                continue;
            if (is_resource_exhaustion(ec)) {
                pause.expires_after(EXHAUSTED_ACCEPT_PAUSE);
                co_await pause.async_wait(use_nothrow);
            }
            continue;
        }
        if (socket.native_handle() >= room.mark)
            (void)co_await make_room(loops, room.size);
        auto client = socket.remote_endpoint(ec);
        if (ec)
            continue; // gone before it could be served
        stop_pacing_on_loopback(socket, client.address());
        // Each answer is a write of its own, and the answers to pipelined requests follow each
        // other: with Nagle's algorithm, a small answer behind another waits until the client
        // acknowledges the first, which it delays by some 40 ms. The writes that should share a
        // segment say so with MSG_MORE.
        socket.set_option(tcp::no_delay(true), ec);
        turn = (turn + 1) % loops.size();
        net::co_spawn(
            worker,
            connection_task(std::move(socket), format_endpoint(client), listener_port, handler),
            [](std::exception_ptr e) { report_task_exception("Connection task", e); });
    }
}
