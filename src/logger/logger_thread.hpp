#pragma once

#include "logger/log_msg.hpp"

// The logger thread: the only consumer of the channel and the only writer to standard output
// after start-up. Returns when every sending end is gone.
void run_logger(LogChannel::Receiver receiver);

// Sends a Tick now and every TICK_PERIOD after; returns when a send fails.
void run_ticker(LogChannel::Sender sender);
