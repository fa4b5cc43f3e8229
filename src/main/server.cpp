#include "main/server.hpp"

#include "base/kernel_features.hpp"
#include "base/local_mounts.hpp"
#include "base/runtime.hpp"
#include "base/worker_loops.hpp"
#include "logger/exit_signals.hpp"
#include "logger/log_msg.hpp"
#include "logger/logger.hpp"
#include "lookup/thread_caches.hpp"
#include "main/cli.hpp"
#include "main/connection/idle_connections.hpp"
#include "main/dispatch.hpp"
#include "main/listener.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <latch>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace {

// How long an exit at start-up waits for its messages to reach the terminal and the log file.
constexpr auto STARTUP_MESSAGES_WAIT = std::chrono::seconds(2);
// How long the end of the process waits for the workers to leave the handlers they are in.
constexpr auto WORKERS_STOP_WAIT = std::chrono::milliseconds(500);
// The exit status of a start that cannot serve: the SPA file is missing, or no port was bound.
constexpr int FATAL_START_STATUS = 1;

// Started with standard input, output or error closed, the process would hand out those numbers
// to its own sockets and event descriptors, and terminal output would go into them. /dev/null
// takes each missing one first.
void open_missing_standard_streams()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the one missing: the others below it are open.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

// Ends a start that cannot serve once the operator has its reasons: on the terminal and in the
// log file. The logger's threads still run, so the process ends without static destructors.
[[noreturn]] void end_start(int status)
{
    (void)wait_for_logger(STARTUP_MESSAGES_WAIT, STARTUP_MESSAGES_WAIT);
    ::_exit(status);
}

// No worker serves, and no port is announced, before every worker's caches are open: each takes
// its descriptors before the first request, so that the descriptors the server holds for itself
// are all taken by then, not in the middle of some request on a thread that started late.
void open_worker_caches(CacheLimits cache_limits, net::io_context& loop, std::latch& caches_open)
{
    open_thread_path_cache(cache_limits);
    open_thread_listing_cache(cache_limits);
    keep_thread_caches(loop);
    caches_open.arrive_and_wait();
}

void report_worker_failure(std::exception_ptr e)
{
    report_task_exception("Worker", e);
}

// Every connection holds a descriptor, so the soft limit caps the connections served at once.
void raise_open_files_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One worker per processor the process may run on: under taskset or a cpuset, counting every
// processor of the machine would put several workers on one.
unsigned usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

int run_server(int argc, const char* const* argv)
{
    open_missing_standard_streams();
    auto parsed = parse_command_line(argc, argv);
    if (auto* status = std::get_if<int>(&parsed))
        return *status;
    const auto& settings = std::get<StartupSettings>(parsed);

    flush_log_on_exit_signals();
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_files_limit();
    init_stats_logger();
    set_task_failure_reporter(report_task_exception);
    for (const auto& report : settings.reports) {
        if (report.is_error)
            send_error(report.text);
        else
            send_log(LogMsg{LogMsg::Info{report.text}});
    }
    if (settings.fatal) {
        send_error(*settings.fatal);
        end_start(FATAL_START_STATUS);
    }

    WorkerLoops loops(usable_processors());
    set_room_workers(loops);

    // Every kernel feature and its fallback is chosen here, before any worker runs, for good.
    kernel_features();
    // The first files served need no trip to the pool to find their file system local. Asking
    // it may wait on a network, so the pool asks.
    blocking_pool().post(lane_of(""), [](bool started) {
        if (started)
            learn_mount(".");
    });

    const std::size_t workers = loops.size();
    const auto cache_limits = default_cache_limits(workers);
    std::latch caches_open(static_cast<std::ptrdiff_t>(workers));
    for (std::size_t i = 1; i < workers; ++i)
        std::thread([&loops, i, cache_limits, &caches_open] {
            open_worker_caches(cache_limits, loops.at(i), caches_open);
            loops.run(i, report_worker_failure);
        }).detach();
    open_worker_caches(cache_limits, loops.at(0), caches_open);
    // At a signal that ends the process, the workers stop answering first: each answer's log
    // line is then queued for the log file before the logger is waited for.
    stop_before_exit([&loops] { (void)loops.stop(WORKERS_STOP_WAIT); });

    std::size_t bound = 0;
    for (std::uint16_t port : settings.ports) {
        std::string host = settings.local ? "localhost" : "0.0.0.0";
        auto listener = bind_listener(loops.at(0), host, port);
        if (!listener) {
            send_error("TcpListener bind error: " + listener.error().message());
            continue;
        }
        std::string announcement = "Listening on http://localhost:" + std::to_string(port);
        if (!settings.local)
            announcement += " and http://" + host + ":" + std::to_string(port);
        send_log(LogMsg{LogMsg::Info{std::move(announcement)}});
        net::co_spawn(loops.at(0), accept_loop(std::move(*listener), port, loops, handle_response),
                      [](std::exception_ptr e) { report_task_exception("Listener", e); });
        ++bound;
    }
    if (bound == 0) {
        // Nothing to serve: let the operator read why before the process ends.
        end_start(FATAL_START_STATUS);
    }

    loops.run(0, report_worker_failure);
}
