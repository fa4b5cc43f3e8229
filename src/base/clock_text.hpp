#pragma once

#include <ctime>
#include <string>
#include <string_view>

// `tm` in strftime's `form`, for forms whose text is short (dates and times).
std::string format_time(const char* form, const std::tm& tm);

// The text `Format` makes of the time now, made again only when the second changes: every request
// needs one, and making it is not free. Valid on this thread until the next call.
template <std::string (*Format)(std::time_t)> std::string_view text_of_this_second()
{
    thread_local std::time_t made_at = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made_at) {
        text = Format(now);
        made_at = now;
    }
    return text;
}
