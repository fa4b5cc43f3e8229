#pragma once

#include "base/clock_text.hpp"

#include <array>
#include <ctime>
#include <string>
#include <string_view>

// `t` in local time as the request lines show it: "19-12-2026 16:30:22".
TimeText format_log_time(std::time_t t);

// A request's log line, ":8080 [19-12-2026 16:30:22] --> 127.0.0.1 --> GET /a b", as it stands
// when the request comes in: the line holds the time of that second, and views of the texts it is
// given, which must outlive it.
class RequestLogLine {
public:
    RequestLogLine(std::string_view port, std::string_view client, std::string_view method,
                   std::string_view decoded);

    // The line in the parts it is made of, valid while it lives: the channel joins them as it
    // copies them (send_request_line).
    std::array<std::string_view, 10> parts() const;

private:
    TimeText time_;
    std::string_view port_;
    std::string_view client_;
    std::string_view method_;
    std::string_view decoded_;
};

// What a request line logged once its answer is known ends with: " --> 206 bytes 0-499/1000",
// the status and the part of the file sent when that is not all of it (`content_range`, empty
// when none).
class AnswerSummary {
public:
    AnswerSummary(unsigned status, std::string_view content_range);

    // The summary in the parts it is made of, valid while it and `content_range` live.
    std::array<std::string_view, 4> parts() const;

private:
    std::array<char, 3> status_;
    std::string_view content_range_;
};
