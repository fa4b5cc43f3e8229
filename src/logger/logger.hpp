#pragma once

#include <chrono>

// Reserves the status line, opens the channel, fills LOGGER and starts the ticker and logger
// threads (detached, for the life of the process).
void init_stats_logger();

// Blocks until the logger has handled every message sent so far (the request log file has their
// lines), for `log_limit` at most, then until the terminal has taken their output, for
// `terminal_limit` at most. False when the logger did not get through in time.
bool wait_for_logger(std::chrono::steady_clock::duration log_limit,
                     std::chrono::steady_clock::duration terminal_limit);
