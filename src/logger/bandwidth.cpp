/*
 * Keeps a running sum over a sliding window: pushes add at the back, and reading the sum drops
 * expired samples from the front.
 */
#include "logger/bandwidth.hpp"

namespace {

constexpr std::chrono::milliseconds WINDOW{1000};

} // namespace

void BandwithTracker::push_sample(std::uint64_t bytes)
{
    samples_.push_back(Sample{now_(), bytes});
    sum_ += bytes;
}

std::uint64_t BandwithTracker::get_bandwith()
{
    const auto now = now_();
    while (!samples_.empty()) {
        const auto& front = samples_.front();
        auto age = front.time < now
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(now - front.time)
                       : std::chrono::milliseconds::zero();
        // An age of 1000.9 ms was cut to 1000, so that sample stays.
        if (age <= WINDOW)
            break;
        sum_ -= front.bytes;
        samples_.pop_front();
    }
    return sum_;
}
