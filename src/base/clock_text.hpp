#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// Wide enough for any date form sent or logged, with any year a clock can hold.
constexpr std::size_t TIME_TEXT_CAPACITY = 64;

// The text of a time, held in place: every answer takes one, and an HTTP date (29 bytes) is past
// what a std::string holds without allocating.
class TimeText {
public:
    TimeText() = default;
    // `text`, cut to TIME_TEXT_CAPACITY bytes, which format_time never makes more of.
    explicit TimeText(std::string_view text);
    // `tm` in strftime's `form`, for forms whose text is short (dates and times).
    TimeText(const char* form, const std::tm& tm);

    // Valid for as long as this value lives.
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::array<char, TIME_TEXT_CAPACITY> bytes_{};
    std::size_t size_ = 0;
};

// The text `Format` makes of the time now, made again only when the second changes: every request
// needs one, and making it is not free. A copy: a text taken stays as it is when the second turns.
template <TimeText (*Format)(std::time_t)> TimeText text_of_this_second()
{
    thread_local std::time_t made_at = -1;
    thread_local TimeText text;
    const std::time_t now = std::time(nullptr);
    if (now != made_at) {
        text = Format(now);
        made_at = now;
    }
    return text;
}
