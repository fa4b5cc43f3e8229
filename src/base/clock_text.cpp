#include "base/clock_text.hpp"

#include <algorithm>

std::string format_time(const char* form, const std::tm& tm)
{
    char text[TIME_TEXT_CAPACITY];
    const std::size_t size = std::strftime(text, sizeof text, form, &tm);
    return std::string(text, size);
}

TimeText::TimeText(std::string_view text) : size_(std::min(text.size(), TIME_TEXT_CAPACITY))
{
    std::copy_n(text.data(), size_, bytes_.data());
}
