/*
 * Turns log messages into channel records and back, and starts the threads that serve them. A
 * message goes through send_log or send_request_line to the sender in LOGGER; run_logger takes the
 * records off the channel and rebuilds messages with from_record. Until init_stats_logger has set
 * LOGGER, both send functions drop what they are given. wait_for_logger waits along the same path:
 * the channel first, then the two writers.
 */
#include "logger/log_msg.hpp"
#include "logger/logger_thread.hpp"

#include <cstdio>
#include <thread>
#include <type_traits>
#include <unistd.h>

SetOnce<Channel::Sender> LOGGER;

namespace {

// Standard output's writer and the log file's, filled once by init_stats_logger.
SetOnce<TerminalWriter> TERMINAL;
SetOnce<LogFileWriter> LOG_FILE_WRITER;

// The kinds of message on the channel.
enum RecordKind : std::uint8_t { REQUEST, INFO, ERROR, FATAL_ERROR, TICK, NOTHING };

} // namespace

ChannelRecord to_record(const LogMsg& msg)
{
    return std::visit(
        []<class M>(const M& m) -> ChannelRecord {
            // Counted and LeftOut events become NOTHING, which send_log drops: run_logger makes
            // those itself, on the logger thread.
            if constexpr (std::is_same_v<M, LogMsg::Error>)
                return {m.exit ? FATAL_ERROR : ERROR, m.exit_code, m.message};
            else if constexpr (std::is_same_v<M, LogMsg::Info>)
                return {INFO, 0, m.message};
            else if constexpr (std::is_same_v<M, LogMsg::Request>)
                return {REQUEST, 0, m.message};
            else if (std::holds_alternative<StatsEvent::Tick>(m.event.kind))
                return {TICK, 0, {}};
            else
                return {NOTHING, 0, {}};
        },
        msg.kind);
}

// Undoes to_record: an Error with exit set and code 3 travels as FATAL_ERROR with number 3 and
// comes back the same.
LogMsg from_record(const ChannelRecord& record)
{
    switch (record.kind) {
    case REQUEST:
        return {LogMsg::Request{record.text}};
    case INFO:
        return {LogMsg::Info{record.text}};
    case ERROR:
    case FATAL_ERROR:
        return {LogMsg::Error{record.text, record.number, record.kind == FATAL_ERROR}};
    default:
        return {LogMsg::Stats{StatsEvent{StatsEvent::Tick{}}}};
    }
}

void send_log(const LogMsg& msg)
{
    const auto* sender = LOGGER.get();
    if (sender == nullptr)
        return;
    const ChannelRecord record = to_record(msg);
    if (record.kind == NOTHING)
        return;
    // Info and Error lines are few, and the operator must see them.
    const bool is_essential = record.kind != REQUEST && record.kind != TICK;
    (void)sender->send(record.kind, record.number, record.text, is_essential);
}

void send_request_line(std::span<const std::string_view> parts)
{
    if (const auto* sender = LOGGER.get())
        (void)sender->send(REQUEST, 0, parts);
}

void init_stats_logger()
{
    // Reserves the line that the status line occupies: every redraw moves up into it.
    (void)!::write(STDOUT_FILENO, "\n", 1);

    auto [sender, receiver] = Channel::open();
    if (!LOGGER.set(sender))
        std::fputs("Failed to set the logger\n", stderr);
    (void)TERMINAL.set(TerminalWriter(STDOUT_FILENO));
    (void)LOG_FILE_WRITER.set(LogFileWriter(LOG_FILE, [](std::string text) { send_error(text); }));
    std::thread(run_ticker, sender).detach();
    // The detached thread keeps plain pointers to the writers, which stay valid because both
    // SetOnce objects are static.
    std::thread(run_logger, std::move(receiver), TERMINAL.get(), LOG_FILE_WRITER.get()).detach();
}

// True when the channel and the log file finish within log_limit, or when there is no logger; the
// terminal's outcome does not count.
bool wait_for_logger(std::chrono::steady_clock::duration log_limit,
                     std::chrono::steady_clock::duration terminal_limit)
{
    const auto* sender = LOGGER.get();
    if (sender == nullptr)
        return true;
    const auto log_deadline = std::chrono::steady_clock::now() + log_limit;
    bool is_logged = sender->wait_until_handled(log_limit);
    // drain() stands before the && so that it runs even if the channel wait failed. It gets what
    // is left of log_limit: 2 s less 0.5 s spent leaves 1.5 s.
    if (const auto* log_file = LOG_FILE_WRITER.get())
        is_logged = log_file->drain(log_deadline - std::chrono::steady_clock::now()) && is_logged;
    if (const auto* terminal = TERMINAL.get())
        (void)terminal->drain(terminal_limit);
    return is_logged;
}

void report_task_exception(std::string_view task, std::exception_ptr e)
{
    // std::rethrow_exception must not be given a null pointer.
    if (!e)
        return;
    std::string text(task);
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text += " failed: ";
        text += ex.what();
    } catch (...) {
        text += " failed";
    }
    send_error(text);
}
