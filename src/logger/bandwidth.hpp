#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

// The bytes handed to response bodies during the last second, from samples stamped when the
// logger handles them.
class BandwithTracker {
public:
    using Clock = std::chrono::steady_clock;
    // Tests pass their own clock to step time by hand.
    using Now = Clock::time_point (*)();

    explicit BandwithTracker(Now now = &Clock::now) : now_(now) {}

    void push_sample(std::uint64_t bytes);

    // Forgets the samples more than 1000 ms old (whole milliseconds, so one exactly 1000 ms old
    // still counts) and returns the sum of the rest.
    std::uint64_t get_bandwith();

private:
    struct Sample {
        Clock::time_point time;
        std::uint64_t bytes;
    };

    Now now_;
    // In time order. Every redraw trims it, so it holds about one second of traffic plus what
    // came since the last redraw (at most 300 ms): the logger adds one sample a batch, so its
    // bound is the logger's batch rate, about a thousand a second.
    std::deque<Sample> samples_;
    // The sum of samples_, kept as they come and go so that a redraw does not walk the queue.
    std::uint64_t sum_ = 0;
};
