#include "main/http_date.hpp"

#include <cstddef>

namespace {

// Wide enough for either date form with any year a clock can hold.
constexpr std::size_t DATE_CAPACITY = 64;

std::string format_time(const char* form, const std::tm& tm)
{
    char text[DATE_CAPACITY];
    const std::size_t size = std::strftime(text, sizeof text, form, &tm);
    return std::string(text, size);
}

} // namespace

std::string format_http_date(std::time_t t)
{
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return format_time("%a, %d %b %Y %H:%M:%S GMT", tm);
}

std::string format_log_time(std::time_t t)
{
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return format_time("%d-%m-%Y %H:%M:%S", tm);
}
