#pragma once

#include <cstdint>

// The bytes handed to response bodies, counted by each thread in a counter of its own: a count
// costs the sending thread no message and no write that another thread makes too. The logger
// thread takes the sum once a batch, for the rate on the status line.
void count_sent_bytes(std::uint64_t bytes);

// The bytes counted by every thread since the last call. For one thread (the logger's) alone.
std::uint64_t take_sent_bytes();
