/*
 * Turns log messages into flat channel records and back, and queues them through the sender in
 * LOGGER. Until that is set, messages are dropped silently. The channel copies the text during the
 * send, so callers may free theirs afterwards.
 */
#include "logger/log_msg.hpp"

#include <type_traits>

SetOnce<Channel::Sender> LOGGER;

namespace {

// The kinds of message on the channel.
enum RecordKind : std::uint8_t { REQUEST, INFO, ERROR, FATAL_ERROR, TICK, NOTHING };

} // namespace

// The record's text is a view of the message's own, so it must be used while that text lives.
ChannelRecord to_record(const LogMsg& msg)
{
    return std::visit(
        []<class M>(const M& m) -> ChannelRecord {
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

// Reverses to_record: an Error with exit set and code 3 travels as FATAL_ERROR with number 3, and
// both are restored here.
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
    // TICK lands here; NOTHING does not come from send_log, which drops it before queueing.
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

// The parts are joined in the lane itself, sparing a temporary string. Sent as non-essential, a
// line is left out once the lane's reserve is reached.
void send_request_line(std::span<const std::string_view> parts)
{
    if (const auto* sender = LOGGER.get())
        (void)sender->send(REQUEST, 0, parts);
}

void report_task_exception(std::string_view task, std::exception_ptr e)
{
    if (!e)
        return;
    std::string text(task);
    // Rethrowing is the way to reach what(): task "accept" with "timeout" gives "accept failed:
    // timeout".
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
