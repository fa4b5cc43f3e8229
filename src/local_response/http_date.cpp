/*
 * Breaks the time down in UTC, as the literal GMT requires.
 */
#include "local_response/http_date.hpp"

#include "base/clock_text.hpp"

std::string format_http_date(std::time_t t)
{
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return format_time("%a, %d %b %Y %H:%M:%S GMT", tm);
}
