/*
 * Lays out a request's log line and its answer's ending as arrays of views, leaving the joining to
 * the sender.
 */
#include "logger/request_line.hpp"

TimeText format_log_time(std::time_t t)
{
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return TimeText("%d-%m-%Y %H:%M:%S", tm);
}

RequestLogLine::RequestLogLine(std::string_view port, std::string_view client,
                               std::string_view method, std::string_view decoded)
    : time_(text_of_this_second<format_log_time>()), port_(port), client_(client), method_(method),
      decoded_(decoded)
{
}

std::array<std::string_view, 10> RequestLogLine::parts() const
{
    return {":", port_, " [", time_.view(), "] --> ", client_, " --> ", method_, " ", decoded_};
}

// Keeps the status as exactly three digits, zero-padded, with no string to allocate: 206 gives
// '2', '0', '6' and 7 gives '0', '0', '7'.
AnswerSummary::AnswerSummary(unsigned status, std::string_view content_range)
    : status_{static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
              static_cast<char>('0' + status % 10)},
      content_range_(content_range)
{
}

std::array<std::string_view, 4> AnswerSummary::parts() const
{
    // Without a range the space before it goes too, so the line ends at the status.
    return {" --> ",
            {status_.data(), status_.size()},
            content_range_.empty() ? "" : " ",
            content_range_};
}
