#include "logger/logger_thread.hpp"

#include "base/fd.hpp"

#include <chrono>
#include <pthread.h>
#include <thread>
#include <type_traits>

namespace {

constexpr auto TICK_PERIOD = std::chrono::milliseconds(300);

// After each batch the logger rests this long before it looks for more. Messages gather in the
// meantime, so under load one wake-up and one terminal write serve many of them, and the request
// threads that send them rarely pay for waking the logger. A millisecond is far below anything
// the operator could see.
constexpr auto BATCH_PAUSE = std::chrono::milliseconds(1);

// Terminal output and log-file lines are handed on once this much has gathered, even in the
// middle of a batch: large enough that a burst of request lines costs few writes, small enough
// that the screen and the file do not lag behind a long batch. 64 KiB is also what a pipe holds.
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

// The log-file lines that may wait for a file that has stopped taking them (a FIFO read slowly or
// not at all, a full disk, a hung network file system): a file that keeps up never has this much
// waiting, with a batch handed over every millisecond or so. Past it, request lines are left out
// (and counted) instead of queued, so the memory the file can hold is this, twice over at most
// (the write under way and what waits behind it). Some 10,000 request lines.
constexpr std::size_t LOG_FILE_BACKLOG = 1024 * 1024;
// Info and Error lines wait beyond that backlog, up to this much more.
constexpr std::size_t LOG_FILE_MESSAGE_BACKLOG = 64 * 1024;

// How long a fatal message waits for the terminal, and then for the log file, to take it before
// the process ends anyway.
constexpr auto EXIT_OUTPUT_WAIT = std::chrono::seconds(2);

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

// Gives `say` the text of each count that is not 0, such as "... 12,345 request lines not
// shown", and sets it to 0 first: what `say` does may look at the counts again.
template <class Say>
void take_counts(std::uint64_t& requests, std::uint64_t& messages, std::string_view missed, Say say)
{
    const std::pair<std::uint64_t*, std::string_view> counts[] = {{&requests, " request line"},
                                                                  {&messages, " message"}};
    for (auto [count, what] : counts) {
        if (*count == 0)
            continue;
        std::string text = "... " + group_thousands(*count);
        text += what;
        if (*count != 1)
            text += 's';
        text += missed;
        *count = 0;
        say(text);
    }
}

// Whether an output with `backlog` bytes waiting takes one more line of `kind`: request lines up
// to `bound`, Info and Error lines up to `extra` beyond it. A line not taken is counted.
bool takes_line(MessageKind kind, std::size_t backlog, std::size_t bound, std::size_t extra,
                std::uint64_t& requests_left_out, std::uint64_t& messages_left_out)
{
    if (backlog < bound)
        return true;
    if (kind == MessageKind::Request) {
        ++requests_left_out;
        return false;
    }
    if (backlog >= bound + extra) {
        ++messages_left_out;
        return false;
    }
    return true;
}

} // namespace

Logger::Logger(LoggerOptions options)
    : out_fd_(options.out_fd), terminal_(options.terminal), no_color_(options.no_color),
      log_file_(options.log_file), bandwidth_(options.now)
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
                        (void)terminal_->drain(EXIT_OUTPUT_WAIT);
                    if (log_file_)
                        (void)log_file_->drain(EXIT_OUTPUT_WAIT);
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
    if (log_file_) {
        log_file_->write(log_file_pending_);
        // Once a batch, not at every line: the count is the writer thread's.
        requests_not_written_ += log_file_->take_lost();
    }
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

std::size_t Logger::log_file_backlog() const
{
    return log_file_pending_.size() + log_file_->queued();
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

// Once the terminal has room again, says how many lines it missed.
void Logger::show_left_out()
{
    take_counts(requests_left_out_, messages_left_out_, " not shown", [&](std::string_view text) {
        append_message_output(pending_, MessageKind::Info, text, status(), no_color_);
    });
}

// Once the log file takes lines again, says in it, and on the terminal, how many it missed.
void Logger::report_lines_not_written()
{
    if ((requests_not_written_ == 0 && messages_not_written_ == 0) ||
        log_file_backlog() >= LOG_FILE_BACKLOG || !log_file_->is_taking())
        return;
    take_counts(requests_not_written_, messages_not_written_,
                " not written: the log file did not keep up",
                [&](std::string_view text) { on_text(MessageKind::Error, text); });
}

void Logger::on_stats(const StatsEvent& event)
{
    std::visit(
        [&]<class E>(const E& e) {
            if constexpr (std::is_same_v<E, StatsEvent::Tick>) {
                // The log file's count need not wait for the next line.
                if (log_file_ && log_file_->has_path())
                    report_lines_not_written();
                // A redraw is worth nothing behind a terminal that is not taking the last one.
                if (terminal_backlog() >= TERMINAL_BACKLOG)
                    return;
                show_left_out();
                append_tick_redraw(pending_, status(), no_color_);
                if (pending_.size() >= OUTPUT_FLUSH_BYTES)
                    flush();
            } else if constexpr (std::is_same_v<E, StatsEvent::Counted>) {
                const Traffic& t = e.traffic;
                if (t.bytes != 0)
                    bandwidth_.push_sample(t.bytes);
                total_requests_ += static_cast<std::uint32_t>(t.opened);
                // Each thread's counts are read at a moment of their own: the sum may see a close
                // before its open.
                const std::uint64_t open = current_requests_ + t.opened;
                current_requests_ =
                    static_cast<std::uint32_t>(open > t.closed ? open - t.closed : 0);
            } else {
                // Lost before they reached the logger: missing on the terminal and in the file.
                requests_left_out_ += e.requests;
                messages_left_out_ += e.messages;
                if (log_file_ && log_file_->has_path()) {
                    requests_not_written_ += e.requests;
                    messages_not_written_ += e.messages;
                }
            }
        },
        event.kind);
}

void Logger::on_text(MessageKind kind, std::string_view text)
{
    const bool has_log_file = log_file_ && log_file_->has_path();
    if (has_log_file)
        report_lines_not_written();
    line_.clear();
    escape_for_terminal(line_, text);
    line_ += '\n';
    if (has_log_file)
        to_log_file(kind, line_);
    line_.pop_back();

    const std::size_t backlog = terminal_backlog();
    if (!takes_line(kind, backlog, TERMINAL_BACKLOG, MESSAGE_BACKLOG, requests_left_out_,
                    messages_left_out_))
        return;
    if (backlog < TERMINAL_BACKLOG)
        show_left_out();
    append_message_output(pending_, kind, line_, status(), no_color_);
    if (pending_.size() >= OUTPUT_FLUSH_BYTES)
        flush();
}

void Logger::to_log_file(MessageKind kind, std::string_view line)
{
    if (!takes_line(kind, log_file_backlog(), LOG_FILE_BACKLOG, LOG_FILE_MESSAGE_BACKLOG,
                    requests_not_written_, messages_not_written_))
        return;
    log_file_pending_ += line;
    if (log_file_pending_.size() >= OUTPUT_FLUSH_BYTES)
        log_file_->write(log_file_pending_);
}

void run_logger(Channel::Receiver receiver, const TerminalWriter* terminal,
                const LogFileWriter* log_file)
{
    (void)::pthread_setname_np(::pthread_self(), "logger");
    LoggerOptions options;
    options.no_color = no_color_from_env();
    options.terminal = terminal;
    options.log_file = log_file;
    Logger logger(std::move(options));
    std::vector<ChannelRecord> batch;
    while (receiver.receive_all(batch)) {
        if (Traffic counted = take_traffic(); counted.bytes || counted.opened || counted.closed)
            (void)logger.handle(LogMsg{LogMsg::Stats{StatsEvent{StatsEvent::Counted{counted}}}});
        if (auto left_out = receiver.take_left_out(); left_out.ordinary || left_out.essential)
            (void)logger.handle(LogMsg{LogMsg::Stats{
                StatsEvent{StatsEvent::LeftOut{left_out.ordinary, left_out.essential}}}});
        for (const auto& record : batch) {
            if (auto status = logger.handle(from_record(record)))
                ::_exit(*status); // other threads are running: no static destructors
        }
        logger.flush();
        std::this_thread::sleep_for(BATCH_PAUSE);
    }
}

void run_ticker(Channel::Sender sender)
{
    const ChannelRecord tick = to_record(LogMsg{LogMsg::Stats{StatsEvent{StatsEvent::Tick{}}}});
    while (sender.send(tick.kind, tick.number, tick.text) != Channel::Sent::ReceiverGone)
        std::this_thread::sleep_for(TICK_PERIOD);
}
