#pragma once

#include <cstdint>

// The bytes handed to response bodies and the connections opened and closed, counted by each
// thread in counters of its own: a count costs the counting thread no message and no write that
// another thread makes too. The logger thread takes the sums once a batch, for the status line.
void count_sent_bytes(std::uint64_t bytes);
void count_opened_connection();
void count_closed_connection();

struct Traffic {
    std::uint64_t bytes = 0;
    std::uint64_t opened = 0;
    std::uint64_t closed = 0;
};

// What every thread counted since the last call. For one thread (the logger's) alone.
Traffic take_traffic();
