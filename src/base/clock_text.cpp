/*
 * Fills the fixed buffer by copy or by strftime.
 */
#include "base/clock_text.hpp"

#include <algorithm>

TimeText::TimeText(std::string_view text) : size_(std::min(text.size(), TIME_TEXT_CAPACITY))
{
    std::copy_n(text.data(), size_, bytes_.data());
}

// Text that does not fit leaves size 0, an empty view.
TimeText::TimeText(const char* form, const std::tm& tm)
    : size_(std::strftime(bytes_.data(), bytes_.size(), form, &tm))
{
}
