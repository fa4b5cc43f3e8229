#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

// `t` in local time as the request lines show it: "19-12-2026 16:30:22".
std::string format_log_time(std::time_t t);

// A request's log line, ":8080 [19-12-2026 16:30:22] --> 127.0.0.1 --> GET /a b", in the parts it
// is made of: the channel joins them as it copies them (send_request_line). The time among them
// is valid until the next request's on this thread.
std::array<std::string_view, 10> request_log_line(std::string_view port, std::string_view client,
                                                  std::string_view method,
                                                  std::string_view decoded);

// What a request line logged once its answer is known ends with: " --> 206 bytes 0-499/1000",
// the status and the part of the file sent when that is not all of it (`content_range`, empty
// when none).
std::string answer_summary(unsigned status, std::string_view content_range);
