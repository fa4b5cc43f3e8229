#pragma once

#include "logger/bandwidth.hpp"
#include "logger/log_file.hpp"
#include "logger/log_msg.hpp"
#include "logger/terminal_output.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

struct LoggerOptions {
    int out_fd = STDOUT_FILENO;
    bool no_color = false;
    // Where the request log file is named (LOG_FILE when null); the command line fills it after
    // the logger starts.
    const SetOnce<std::string>* log_path = nullptr;
    // Takes the log file's failure report; the logger hears it back as an Error message.
    std::function<void(LogMsg)> report = send_log;
    BandwithTracker::Now now = &BandwithTracker::Clock::now;
};

// What the logger thread does with each message, apart from the thread: the counters, the
// bandwidth window, the status line, the coloured messages and the request log file.
class Logger {
public:
    explicit Logger(LoggerOptions options);

    // Terminal output waits in a buffer for flush(), so that a batch of messages leaves in one
    // write; the log-file line of a text message is written at once. Returns the exit status when
    // the message ends the process; its output has been flushed by then.
    std::optional<int> handle(const LogMsg& msg);

    // Writes the buffered terminal output; a failed write drops it.
    void flush();

private:
    void on_stats(const StatsEvent& event);
    void on_text(MessageKind kind, const std::string& text);

    int out_fd_;
    bool no_color_;
    std::function<void(LogMsg)> report_;
    RequestLog log_;
    BandwithTracker bandwidth_;
    std::uint32_t total_requests_ = 0;
    std::uint32_t current_requests_ = 0;
    std::string pending_;
    // Scratch space reused for every message.
    std::string status_;
    std::string line_;
};

// The logger thread: the only consumer of the channel and the only writer to standard output
// after start-up. Returns when every sending end is gone.
void run_logger(LogChannel::Receiver receiver);

// Sends a Tick now and every TICK_PERIOD after; returns when a send fails.
void run_ticker(LogChannel::Sender sender);
