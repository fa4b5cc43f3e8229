#pragma once

#include "base/fd.hpp"
#include "base/set_once.hpp"

#include <optional>
#include <string>
#include <string_view>

// The request log file, as typed on the command line; set once at start.
extern SetOnce<std::string> LOG_FILE;

// The request log file: every text message as one line of plain text.
class RequestLog {
public:
    // `path` is read at every line: it is filled during start-up, while the logger already runs.
    explicit RequestLog(const SetOnce<std::string>& path) : path_(&path) {}

    // Appends `line` (a message text with its "\n") to the file, which is opened, and emptied, on
    // first use and opened afresh whenever its path has disappeared. A failed write loses the
    // line. Returns the text of the report to send when the open fails: once, until an open
    // succeeds again, so that the report, itself a line for this file, cannot feed itself.
    std::optional<std::string> log_request(std::string_view line);

private:
    const SetOnce<std::string>* path_;
    UniqueFd file_;
    bool failure_reported_ = false;
};

// An OS error as `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string describe_os_error(int error);
