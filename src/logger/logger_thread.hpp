#pragma once

#include "logger/bandwidth.hpp"
#include "logger/log_file.hpp"
#include "logger/log_msg.hpp"
#include "logger/terminal_output.hpp"
#include "logger/terminal_writer.hpp"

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
    // Where terminal output goes when out_fd is not written directly: a writer of its own, so
    // that a blocked terminal holds up nothing else. Null writes to out_fd on the logger thread.
    const TerminalWriter* terminal = nullptr;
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

    // Writes the buffered terminal output, or hands it to the terminal writer; a failed write
    // drops it.
    void flush();

private:
    void on_stats(const StatsEvent& event);
    void on_text(MessageKind kind, const std::string& text);
    std::size_t terminal_backlog() const;
    void show_left_out();
    // The status line's text for the counters and the rate now.
    const std::string& status();

    int out_fd_;
    const TerminalWriter* terminal_;
    bool no_color_;
    std::function<void(LogMsg)> report_;
    RequestLog log_;
    BandwithTracker bandwidth_;
    std::uint32_t total_requests_ = 0;
    std::uint32_t current_requests_ = 0;
    std::string pending_;
    // Lines the terminal was too far behind to take since it last showed such a count.
    std::uint64_t requests_left_out_ = 0;
    std::uint64_t messages_left_out_ = 0;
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
// `terminal`'s thread. Returns when every sending end is gone.
void run_logger(LogChannel::Receiver receiver, const TerminalWriter* terminal);

// Sends a Tick now and every TICK_PERIOD after; returns when a send fails.
void run_ticker(LogChannel::Sender sender);
