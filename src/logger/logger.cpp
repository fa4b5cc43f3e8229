#include "logger/log_msg.hpp"
#include "logger/logger_thread.hpp"

#include <cstdio>
#include <thread>
#include <unistd.h>

SetOnce<LogChannel::Sender> LOGGER;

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
    std::thread(run_ticker, sender).detach();
    std::thread(run_logger, std::move(receiver)).detach();
}

void wait_for_logger()
{
    if (const auto* sender = LOGGER.get())
        sender->wait_until_handled();
}
