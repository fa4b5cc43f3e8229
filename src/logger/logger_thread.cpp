#include "logger/logger_thread.hpp"

#include <chrono>
#include <thread>
#include <type_traits>

namespace {

constexpr auto TICK_PERIOD = std::chrono::milliseconds(300);

// After each batch the logger rests this long before it looks for more. Messages gather in the
// meantime, so under load one wake-up and one terminal write serve many of them, and the request
// threads that send them rarely pay for waking the logger. A millisecond is far below anything
// the operator could see.
constexpr auto BATCH_PAUSE = std::chrono::milliseconds(1);

// Terminal output is written once this much has gathered, even in the middle of a batch: large
// enough that a burst of request lines costs few writes, small enough that the screen does not
// lag behind a long batch. 64 KiB is also what a pipe holds.
constexpr std::size_t OUTPUT_FLUSH_BYTES = 64 * 1024;

// The terminal output that may wait for a terminal that has stopped taking it (Ctrl-S, a slow
// link, a pipe nobody reads). A terminal that keeps up never has this much waiting; past it,
// request lines are left out (and counted) instead of queued, so the memory the terminal can
// hold is this, twice over at most (the write under way and what waits behind it), and the log
// file is written on without it. Some 1,000 request lines.
constexpr std::size_t TERMINAL_BACKLOG = 256 * 1024;
// Info and Error messages are few and the operator must see them: they wait beyond the
// backlog, up to this much more. Only a flood of them (clients resetting their connections
// while the terminal is blocked) is left out past that.
constexpr std::size_t MESSAGE_BACKLOG = 256 * 1024;

// How long a fatal message waits for the terminal to take it before the process ends anyway.
constexpr auto EXIT_TERMINAL_WAIT = std::chrono::seconds(2);

// "12,345": counts the operator reads at a glance.
std::string group_thousands(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace

Logger::Logger(LoggerOptions options)
    : out_fd_(options.out_fd), terminal_(options.terminal), no_color_(options.no_color),
      report_(std::move(options.report)),
      log_(options.log_path != nullptr ? *options.log_path : LOG_FILE), bandwidth_(options.now)
{
}

std::optional<int> Logger::handle(const LogMsg& msg)
{
    return std::visit(
        [&]<class M>(const M& m) -> std::optional<int> {
            if constexpr (std::is_same_v<M, LogMsg::Stats>) {
                on_stats(m.event);
            } else if constexpr (std::is_same_v<M, LogMsg::Error>) {
                on_text(MessageKind::Error, m.message);
                if (m.exit) {
                    // Exits even when the terminal is gone: the problem is fatal all the same.
                    flush();
                    if (terminal_)
                        (void)terminal_->drain(EXIT_TERMINAL_WAIT);
                    return m.exit_code;
                }
            } else if constexpr (std::is_same_v<M, LogMsg::Info>) {
                on_text(MessageKind::Info, m.message);
            } else {
                on_text(MessageKind::Request, m.message);
            }
            return std::nullopt;
        },
        msg.kind);
}

void Logger::flush()
{
    if (pending_.empty())
        return;
    if (terminal_) {
        terminal_->write(pending_);
        return;
    }
    (void)write_all(out_fd_, pending_);
    pending_.clear();
}

std::size_t Logger::terminal_backlog() const
{
    return pending_.size() + (terminal_ ? terminal_->queued() : 0);
}

// The text stays as long as what it shows: under load many lines go out between two changes of
// the counters or the rate, and each would format the same numbers again.
const std::string& Logger::status()
{
    const std::uint64_t rate = bandwidth_.get_bandwith();
    if (status_.empty() || status_shows_.total != total_requests_ ||
        status_shows_.current != current_requests_ || status_shows_.rate != rate) {
        status_.clear();
        append_status_text(status_, total_requests_, current_requests_, rate);
        status_shows_ = {total_requests_, current_requests_, rate};
    }
    return status_;
}

// Once the terminal has room again, says how many lines it missed; the log file has them all.
void Logger::show_left_out()
{
    const std::pair<std::uint64_t*, std::string_view> counts[] = {
        {&requests_left_out_, " request line"}, {&messages_left_out_, " message"}};
    for (auto [count, what] : counts) {
        if (*count == 0)
            continue;
        std::string text = "... " + group_thousands(*count);
        text += what;
        text += *count == 1 ? " not shown" : "s not shown";
        *count = 0;
        append_message_output(pending_, MessageKind::Info, text, status(), no_color_);
    }
}

void Logger::on_stats(const StatsEvent& event)
{
    std::visit(
        [&]<class E>(const E& e) {
            if constexpr (std::is_same_v<E, StatsEvent::Tick>) {
                // A redraw is worth nothing behind a terminal that is not taking the last one.
                if (terminal_backlog() >= TERMINAL_BACKLOG)
                    return;
                show_left_out();
                append_tick_redraw(pending_, status(), no_color_);
                if (pending_.size() >= OUTPUT_FLUSH_BYTES)
                    flush();
            } else if constexpr (std::is_same_v<E, StatsEvent::Bytes>) {
                bandwidth_.push_sample(e.count);
            } else if constexpr (std::is_same_v<E, StatsEvent::ConnectionOpened>) {
                ++total_requests_;
                ++current_requests_;
            } else {
                if (current_requests_ > 0)
                    --current_requests_;
            }
        },
        event.kind);
}

void Logger::on_text(MessageKind kind, const std::string& text)
{
    line_.clear();
    escape_for_terminal(line_, text);
    line_ += '\n';
    if (auto report = log_.log_request(line_))
        report_(LogMsg{LogMsg::Error{std::move(*report), 0, false}});
    line_.pop_back();

    const std::size_t backlog = terminal_backlog();
    if (backlog >= TERMINAL_BACKLOG) {
        if (kind == MessageKind::Request) {
            ++requests_left_out_;
            return;
        }
        if (backlog >= TERMINAL_BACKLOG + MESSAGE_BACKLOG) {
            ++messages_left_out_;
            return;
        }
    } else {
        show_left_out();
    }
    append_message_output(pending_, kind, line_, status(), no_color_);
    if (pending_.size() >= OUTPUT_FLUSH_BYTES)
        flush();
}

void run_logger(LogChannel::Receiver receiver, const TerminalWriter* terminal)
{
    LoggerOptions options;
    options.no_color = no_color_from_env();
    options.terminal = terminal;
    Logger logger(std::move(options));
    std::vector<LogMsg> batch;
    while (receiver.receive_all(batch)) {
        if (std::uint64_t sent = take_sent_bytes())
            (void)logger.handle(LogMsg{LogMsg::Stats{StatsEvent{StatsEvent::Bytes{sent}}}});
        for (const auto& msg : batch) {
            if (auto status = logger.handle(msg))
                ::_exit(*status); // other threads are running: no static destructors
        }
        logger.flush();
        std::this_thread::sleep_for(BATCH_PAUSE);
    }
}

void run_ticker(LogChannel::Sender sender)
{
    while (sender.send(LogMsg{LogMsg::Stats{StatsEvent{StatsEvent::Tick{}}}}))
        std::this_thread::sleep_for(TICK_PERIOD);
}
