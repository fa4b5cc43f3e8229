#include "main/http_date.hpp"

#include <cstddef>

namespace {

// Wide enough for the date of any year a clock can hold.
constexpr std::size_t HTTP_DATE_CAPACITY = 64;

} // namespace

std::string format_http_date(std::time_t t)
{
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[HTTP_DATE_CAPACITY];
    const std::size_t size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, size);
}
