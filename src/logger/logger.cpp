#include "logger/log_msg.hpp"
#include "logger/logger_thread.hpp"

#include <cstdio>
#include <thread>
#include <unistd.h>

SetOnce<LogChannel::Sender> LOGGER;

namespace {

// Standard output's writer, filled once by init_stats_logger.
SetOnce<TerminalWriter> TERMINAL;

} // namespace

void send_log(LogMsg msg)
{
    if (const auto* sender = LOGGER.get())
        (void)sender->send(std::move(msg));
}

void init_stats_logger()
{
    // Reserves the line that the status line occupies: every redraw moves up into it.
    (void)!::write(STDOUT_FILENO, "\n", 1);

    auto [sender, receiver] = LogChannel::open();
    if (!LOGGER.set(sender))
        std::fputs("Failed to set the logger\n", stderr);
    (void)TERMINAL.set(TerminalWriter(STDOUT_FILENO));
    std::thread(run_ticker, sender).detach();
    std::thread(run_logger, std::move(receiver), TERMINAL.get()).detach();
}

bool wait_for_logger(std::chrono::steady_clock::duration log_limit,
                     std::chrono::steady_clock::duration terminal_limit)
{
    const auto* sender = LOGGER.get();
    if (sender == nullptr)
        return true;
    bool is_logged = sender->wait_until_handled(log_limit);
    if (const auto* terminal = TERMINAL.get())
        (void)terminal->drain(terminal_limit);
    return is_logged;
}

void report_task_exception(std::string_view task, std::exception_ptr e)
{
    if (!e)
        return;
    std::string text(task);
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text += " failed: ";
        text += ex.what();
    } catch (...) {
        text += " failed";
    }
    send_error(std::move(text));
}
