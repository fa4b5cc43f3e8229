#include "base/clock_text.hpp"

#include <cstddef>

namespace {

// Wide enough for any date form sent or logged, with any year a clock can hold.
constexpr std::size_t TIME_TEXT_CAPACITY = 64;

} // namespace

std::string format_time(const char* form, const std::tm& tm)
{
    char text[TIME_TEXT_CAPACITY];
    const std::size_t size = std::strftime(text, sizeof text, form, &tm);
    return std::string(text, size);
}
