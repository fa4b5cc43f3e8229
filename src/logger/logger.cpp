/*
 * Sets up the channel, both output writers and the detached threads that use them, and lets a
 * caller wait for their output.
 */
#include "logger/logger.hpp"

#include "logger/log_msg.hpp"
#include "logger/logger_thread.hpp"

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

// Standard output's writer and the log file's, filled once by init_stats_logger.
SetOnce<TerminalWriter> TERMINAL;
SetOnce<LogFileWriter> LOG_FILE_WRITER;

} // namespace

void init_stats_logger()
{
    // Reserves the line that the status line occupies: every redraw moves up into it.
    (void)!::write(STDOUT_FILENO, "\n", 1);

    auto [sender, receiver] = Channel::open();
    // LOGGER is filled before the log file's writer is made, since that writer's error callback
    // sends through it and send_log drops messages while it is empty.
    if (!LOGGER.set(sender))
        std::fputs("Failed to set the logger\n", stderr);
    (void)TERMINAL.set(TerminalWriter(STDOUT_FILENO));
    (void)LOG_FILE_WRITER.set(LogFileWriter(LOG_FILE, [](std::string text) { send_error(text); }));
    std::thread(run_ticker, sender).detach();
    std::thread(run_logger, std::move(receiver), TERMINAL.get(), LOG_FILE_WRITER.get()).detach();
}

bool wait_for_logger(std::chrono::steady_clock::duration log_limit,
                     std::chrono::steady_clock::duration terminal_limit)
{
    const auto* sender = LOGGER.get();
    if (sender == nullptr)
        return true;
    const auto log_deadline = std::chrono::steady_clock::now() + log_limit;
    bool is_logged = sender->wait_until_handled(log_limit);
    // The file gets what the logger left of log_limit: 200 ms used of 500 leaves 300. drain stands
    // before && to run even after a failed wait.
    if (const auto* log_file = LOG_FILE_WRITER.get())
        is_logged = log_file->drain(log_deadline - std::chrono::steady_clock::now()) && is_logged;
    // The result is discarded: a blocked terminal alone does not turn the answer false.
    if (const auto* terminal = TERMINAL.get())
        (void)terminal->drain(terminal_limit);
    return is_logged;
}
