#pragma once

#include "base/set_once.hpp"
#include "logger/channel.hpp"
#include "logger/traffic_meter.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct StatsEvent {
    struct Tick {};
    // What the threads counted with the traffic meter since the last such event.
    struct Counted {
        Traffic traffic;
    };
    // Messages that the channel from the server's threads had no room for.
    struct LeftOut {
        std::uint64_t requests = 0;
        std::uint64_t messages = 0;
    };

    std::variant<Tick, Counted, LeftOut> kind;
};

// What the server tells its operator. Texts carry no line end; a message refers to them, and
// sending it copies them.
struct LogMsg {
    // A problem. With `exit` set, the logger ends the process with `exit_code` once printed.
    struct Error {
        std::string_view message;
        std::int32_t exit_code = 0;
        bool exit = false;
    };
    struct Info {
        std::string_view message;
    };
    struct Request {
        std::string_view message;
    };
    struct Stats {
        StatsEvent event;
    };

    std::variant<Error, Info, Request, Stats> kind;
};

// The sending end of the logger channel, filled once by init_stats_logger (logger.hpp).
extern SetOnce<Channel::Sender> LOGGER;

// Sends on LOGGER when it is filled; otherwise, or when the logger is gone, drops the message.
// A Stats message other than a Tick is the logger's own: the traffic meter counts the rest.
void send_log(const LogMsg& msg);

// Sends a request line whose text is `parts` joined, without joining them first.
void send_request_line(std::span<const std::string_view> parts);

// Sends an Error message that does not end the process.
inline void send_error(std::string_view text)
{
    send_log(LogMsg{LogMsg::Error{text, 0, false}});
}

// The messages as the channel carries them, and back; the texts stay where they are.
ChannelRecord to_record(const LogMsg& msg);
LogMsg from_record(const ChannelRecord& record);

// Reports an exception that escaped a detached task as an Error message naming the task. Every
// co_spawn completes through this: an exception must not end a worker thread unseen.
void report_task_exception(std::string_view task, std::exception_ptr e);

// Counts bytes handed to a response body towards the rate on the status line.
inline void update_stats(std::uint64_t bytes)
{
    count_sent_bytes(bytes);
}
