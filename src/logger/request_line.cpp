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

std::string answer_summary(unsigned status, std::string_view content_range)
{
    std::string summary = " --> ";
    summary += std::to_string(status);
    if (!content_range.empty()) {
        summary += ' ';
        summary += content_range;
    }
    return summary;
}
