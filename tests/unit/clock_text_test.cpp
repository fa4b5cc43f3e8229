/*
 * Checks that text_of_this_second formats anew once the second turns, while a text taken earlier
 * keeps its bytes.
 */
#include "base/clock_text.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Tells the test which second was really formatted, since the clock may turn around the call.
std::time_t last_formatted = -1;

// Longer than a std::string keeps in place, as an HTTP date is.
std::string long_text(std::time_t t)
{
    return "the second " + std::to_string(t) + " in a text too long for a small string";
}

TimeText long_text_of(std::time_t t)
{
    last_formatted = t;
    return TimeText(long_text(t));
}

} // namespace

TEST(TextOfThisSecond, ATextTakenStaysAsItWasWhenTheSecondTurns)
{
    const TimeText first = text_of_this_second<long_text_of>();
    const std::time_t first_second = last_formatted;
    const std::string first_text = long_text(first_second);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the wall clock to turn; the steady deadline of five seconds keeps a stopped clock
    // from hanging the test, and the assertion below then fails.
    while (std::time(nullptr) == first_second && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(std::time(nullptr), first_second);

    const TimeText next = text_of_this_second<long_text_of>();
    EXPECT_NE(last_formatted, first_second);
    EXPECT_EQ(next.view(), long_text(last_formatted));
    EXPECT_EQ(first.view(), first_text);
}
