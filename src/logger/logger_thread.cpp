#include "logger/logger_thread.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto TICK_PERIOD = std::chrono::milliseconds(300);

// Writes all of `text`; a failing write drops the rest, as nothing else could be done with it.
void write_stdout(std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Logger {
    std::uint32_t total_requests = 0;
    std::uint32_t current_requests = 0;

    void handle(LogMsg& msg)
    {
        std::visit([&](auto& m) { on(m); }, msg.kind);
    }

    void on(LogMsg::Stats& m)
    {
        std::visit(
            [&]<class E>(E&) {
                if constexpr (std::is_same_v<E, StatsEvent::ConnectionOpened>) {
                    ++total_requests;
                    ++current_requests;
                } else if constexpr (std::is_same_v<E, StatsEvent::ConnectionClosed>) {
                    if (current_requests > 0)
                        --current_requests;
                }
            },
            m.event.kind);
    }
    void on(LogMsg::Error& m)
    {
        write_stdout(m.message + "\n");
        if (m.exit)
            ::_exit(m.exit_code);
    }
    void on(LogMsg::Info& m) { write_stdout(m.message + "\n"); }
    void on(LogMsg::Request& m) { write_stdout(m.message + "\n"); }
};

} // namespace

void run_logger(LogChannel::Receiver receiver)
{
    Logger logger;
    std::vector<LogMsg> batch;
    while (receiver.receive_all(batch)) {
        for (auto& msg : batch)
            logger.handle(msg);
    }
}

void run_ticker(LogChannel::Sender sender)
{
    while (sender.send(LogMsg{LogMsg::Stats{StatsEvent{StatsEvent::Tick{}}}}))
        std::this_thread::sleep_for(TICK_PERIOD);
}
