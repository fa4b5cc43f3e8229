#include "logger/exit_signals.hpp"

#include "base/set_once.hpp"
#include "logger/log_msg.hpp"
#include "logger/logger.hpp"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// How long the end waits for the request log file: long enough for the lines of any burst to
// reach it, short enough that a stuck disk cannot hold the process up.
constexpr auto LOG_FILE_WAIT = std::chrono::seconds(2);
// The terminal gets what it takes at once; one that is blocked gets nothing more.
constexpr auto TERMINAL_WAIT = std::chrono::milliseconds(100);

constexpr int EXIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

SetOnce<std::function<void()>> STOP_BEFORE_EXIT;

} // namespace

void flush_log_on_exit_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : EXIT_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    std::thread([set] {
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        if (const auto* stop = STOP_BEFORE_EXIT.get())
            (*stop)();
        (void)wait_for_logger(LOG_FILE_WAIT, TERMINAL_WAIT);
        std::signal(sig, SIG_DFL);
        sigset_t own;
        sigemptyset(&own);
        sigaddset(&own, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
        ::raise(sig);
        ::_exit(128 + sig); // the default action of all three ends the process before this
    }).detach();
}

void stop_before_exit(std::function<void()> stop)
{
    (void)STOP_BEFORE_EXIT.set(std::move(stop));
}
