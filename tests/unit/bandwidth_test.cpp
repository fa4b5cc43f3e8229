/*
 * Checks that a tracker adds up the bytes of the samples from the last second, with time set by
 * hand. Each test gives fake_clock to its tracker and moves fake_now before pushing or reading, so
 * ages are exact and nothing has to sleep. The tests share fake_now, so each sets it before its
 * first sample.
 */
#include "logger/bandwidth.hpp"

#include <gtest/gtest.h>

namespace {

using Clock = BandwithTracker::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// An hour past the clock's epoch, so the case with a negative age still reads a time after the
// epoch.
const Clock::time_point T0 = Clock::time_point(std::chrono::hours(1));
Clock::time_point fake_now = T0;

Clock::time_point fake_clock()
{
    return fake_now;
}

} // namespace

TEST(BandwithTracker, CountsSamplesUpToExactly1000MsOld)
{
    struct Case {
        nanoseconds age;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {milliseconds(0), 3000},
        {milliseconds(500), 3000},
        {milliseconds(1000), 3000},
        // Ages are whole milliseconds: anything short of 1001 ms still counts as 1000.
        {milliseconds(1000) + nanoseconds(999'999), 3000},
        {milliseconds(1001), 0},
        {milliseconds(5000), 0},
        // A sample stamped after "now" is of age zero, not of a huge unsigned age.
        {-milliseconds(5), 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        BandwithTracker tracker(fake_clock);
        fake_now = T0;
        tracker.push_sample(1000);
        tracker.push_sample(2000);
        fake_now = T0 + c.age;
        EXPECT_EQ(tracker.get_bandwith(), c.expected);
        // Asking again at the same moment gives the same answer.
        EXPECT_EQ(tracker.get_bandwith(), c.expected);
    }
}

TEST(BandwithTracker, OldSamplesLeaveOneByOneAsTheWindowSlides)
{
    BandwithTracker tracker(fake_clock);
    for (auto [at, bytes] : {std::pair{0, 100u}, {400, 20u}, {900, 3u}}) {
        fake_now = T0 + milliseconds(at);
        tracker.push_sample(bytes);
    }
    // At 1001 ms the sample from 0 ms is too old and 123 - 100 = 23 remain; at 1401 ms the 20
    // bytes from 400 ms follow.
    const std::pair<int, std::uint64_t> readings[] = {
        {900, 123}, {1000, 123}, {1001, 23}, {1400, 23}, {1401, 3}, {1900, 3}, {1901, 0}};
    for (auto [at, expected] : readings) {
        fake_now = T0 + milliseconds(at);
        EXPECT_EQ(tracker.get_bandwith(), expected) << "at " << at << " ms";
    }
    fake_now = T0 + milliseconds(2000);
    tracker.push_sample(7);
    EXPECT_EQ(tracker.get_bandwith(), 7u);
}

TEST(BandwithTracker, SumGoesBeyond32Bits)
{
    BandwithTracker tracker(fake_clock);
    fake_now = T0;
    for (int i = 0; i < 3; ++i)
        tracker.push_sample(0xffff'ffffu);
    // The sum is 12884901885, which a 32-bit total would have wrapped.
    EXPECT_EQ(tracker.get_bandwith(), 3 * 0xffff'ffffull);
    fake_now = T0 + milliseconds(1001);
    EXPECT_EQ(tracker.get_bandwith(), 0u);
}
