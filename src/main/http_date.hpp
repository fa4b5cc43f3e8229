#pragma once

#include <ctime>
#include <string>
#include <string_view>

// `t` as an HTTP date in the one form that is sent, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
// Names of days and months are English whatever the locale: the program never sets one.
std::string format_http_date(std::time_t t);

// `t` in local time as the log lines show it: "19-12-2026 16:30:22".
std::string format_log_time(std::time_t t);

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
