#include "logger/logger_thread.hpp"

#include "main/settings.hpp"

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

} // namespace

Logger::Logger(LoggerOptions options)
    : out_fd_(options.out_fd), no_color_(options.no_color), report_(std::move(options.report)),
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
    (void)write_all(out_fd_, pending_);
    pending_.clear();
}

void Logger::on_stats(const StatsEvent& event)
{
    std::visit(
        [&]<class E>(const E& e) {
            if constexpr (std::is_same_v<E, StatsEvent::Tick>) {
                status_.clear();
                append_status_text(status_, total_requests_, current_requests_,
                                   bandwidth_.get_bandwith());
                append_tick_redraw(pending_, status_, no_color_);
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

    status_.clear();
    append_status_text(status_, total_requests_, current_requests_, bandwidth_.get_bandwith());
    append_message_output(pending_, kind, line_, status_, no_color_);
    if (pending_.size() >= OUTPUT_FLUSH_BYTES)
        flush();
}

void run_logger(LogChannel::Receiver receiver)
{
    LoggerOptions options;
    options.no_color = no_color_from_env();
    Logger logger(std::move(options));
    std::vector<LogMsg> batch;
    while (receiver.receive_all(batch)) {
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
