#include "base/worker_loops.hpp"

#include <algorithm>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

WorkerLoops::WorkerLoops(std::size_t count)
{
    count = std::max<std::size_t>(count, 1);
    loops_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        // A loop opens its reactor's descriptors with its first socket or timer; a timer made
        // now has it take them at start, not in the middle of its first connection.
        net::steady_timer opens_reactor(loops_.back()->context);
    }
}

void WorkerLoops::run(std::size_t i, const std::function<void(std::exception_ptr)>& on_failure)
{
    for (;;) {
        try {
            at(i).run();
            break;
        } catch (...) {
            on_failure(std::current_exception());
        }
    }
    {
        std::lock_guard lock(mutex_);
        ++stopped_count_;
    }
    stopped_.notify_all();
    // The worker threads block the signals that end the process: this waits for that end.
    for (;;)
        ::pause();
}

bool WorkerLoops::stop(std::chrono::steady_clock::duration limit)
{
    for (auto& loop : loops_)
        loop->context.stop();
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, limit, [&] { return stopped_count_ == loops_.size(); });
}
