#include "base/worker_loops.hpp"

#include <algorithm>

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
