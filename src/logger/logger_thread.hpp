#pragma once

#include "logger/bandwidth.hpp"
#include "logger/log_file.hpp"
#include "logger/log_msg.hpp"
#include "logger/terminal_output.hpp"
#include "logger/terminal_writer.hpp"

#include <optional>
#include <string>
#include <unistd.h>

struct LoggerOptions {
    int out_fd = STDOUT_FILENO;
    bool no_color = false;
    BandwithTracker::Now now = &BandwithTracker::Clock::now;
    // Where terminal output goes when out_fd is not written directly: a writer of its own, so
    // that a blocked terminal holds up nothing else. Null writes to out_fd on the logger thread.
    const TerminalWriter* terminal = nullptr;
    // The request log file's writer; null for none.
    const LogFileWriter* log_file = nullptr;
};

// What the logger thread does with each message, apart from the thread: the counters, the
// bandwidth window, the status line, the coloured messages and the request log file.
class Logger {
public:
    explicit Logger(LoggerOptions options);

    // Terminal output and log-file lines wait in buffers for flush(), so that a batch of
    // messages leaves in one write to each. Returns the exit status when the message ends the
    // process; its output has been flushed by then.
    std::optional<int> handle(const LogMsg& msg);

    // Writes the buffered terminal output, or hands it to the terminal writer, and hands the
    // log-file lines to the log file's writer; a failed write drops them.
    void flush();

private:
    void on_stats(const StatsEvent& event);
    void on_text(MessageKind kind, std::string_view text);
    void to_log_file(MessageKind kind, std::string_view line);
    std::size_t terminal_backlog() const;
    std::size_t log_file_backlog() const;
    void show_left_out();
    void report_lines_not_written();
    // The status line's text for the counters and the rate now.
    const std::string& status();

    int out_fd_;
    const TerminalWriter* terminal_;
    bool no_color_;
    const LogFileWriter* log_file_;
    BandwithTracker bandwidth_;
    std::uint32_t total_requests_ = 0;
    std::uint32_t current_requests_ = 0;
    std::string pending_;
    // Lines the terminal was too far behind to take since it last showed such a count.
    std::uint64_t requests_left_out_ = 0;
    std::uint64_t messages_left_out_ = 0;
    // Lines for the log file, and those it was too far behind to take or lost to failed writes
    // since it last got such a count.
    std::string log_file_pending_;
    std::uint64_t requests_not_written_ = 0;
    std::uint64_t messages_not_written_ = 0;
    // The status text, and what it shows.
    std::string status_;
    struct Shown {
        std::uint32_t total;
        std::uint32_t current;
        std::uint64_t rate;
    } status_shows_{};
    // Scratch space reused for every message.
    std::string line_;
};

// The logger thread: the only consumer of the channel; standard output is written by
// `terminal`'s thread, the log file by `log_file`'s. Returns when every sending end is gone.
void run_logger(Channel::Receiver receiver, const TerminalWriter* terminal,
                const LogFileWriter* log_file);

// Sends a Tick now and every TICK_PERIOD after; returns once the logger is gone.
void run_ticker(Channel::Sender sender);
