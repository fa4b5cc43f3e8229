#pragma once

#include "base/set_once.hpp"
#include "logger/byte_meter.hpp"
#include "logger/channel.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

struct StatsEvent {
    struct Tick {};
    // Bytes handed to response bodies; the server counts them with count_sent_bytes().
    struct Bytes {
        std::uint64_t count;
    };
    struct ConnectionOpened {};
    struct ConnectionClosed {};

    std::variant<Tick, Bytes, ConnectionOpened, ConnectionClosed> kind;
};

// What the server tells its operator. Texts carry no line end.
struct LogMsg {
    // A problem. With `exit` set, the logger ends the process with `exit_code` once printed.
    struct Error {
        std::string message;
        std::int32_t exit_code = 0;
        bool exit = false;
    };
    struct Info {
        std::string message;
    };
    struct Request {
        std::string message;
    };
    struct Stats {
        StatsEvent event;
    };

    std::variant<Error, Info, Request, Stats> kind;
};

using LogChannel = Channel<LogMsg>;

// The sending end of the logger channel, filled once by init_stats_logger.
extern SetOnce<LogChannel::Sender> LOGGER;

// Sends on LOGGER when it is filled; otherwise, or when the logger is gone, drops the message.
void send_log(LogMsg msg);

// Sends an Error message that does not end the process.
inline void send_error(std::string text)
{
    send_log(LogMsg{LogMsg::Error{std::move(text), 0, false}});
}

// Reports an exception that escaped a detached task as an Error message naming the task. Every
// co_spawn completes through this: an exception must not end a worker thread unseen.
void report_task_exception(std::string_view task, std::exception_ptr e);

inline void send_stats(StatsEvent event)
{
    send_log(LogMsg{LogMsg::Stats{event}});
}

// Counts bytes handed to a response body towards the rate on the status line.
inline void update_stats(std::uint64_t bytes)
{
    count_sent_bytes(bytes);
}

// Reserves the status line, opens the channel, fills LOGGER and starts the ticker and logger
// threads (detached, for the life of the process).
void init_stats_logger();

// Blocks until the logger has handled every message sent so far (the request log file has their
// lines), for `log_limit` at most, then until the terminal has taken their output, for
// `terminal_limit` at most. False when the logger did not get through in time.
bool wait_for_logger(std::chrono::steady_clock::duration log_limit,
                     std::chrono::steady_clock::duration terminal_limit);
