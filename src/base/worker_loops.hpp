#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace net = boost::asio;

// One event loop for each worker thread, each run by that thread alone. A connection is handed
// to one loop at its accept and stays there to its close, with every request, cache look-up and
// return from a pool: workers share no scheduler, no reactor and no cache, and a handler posted
// on a worker's own loop wakes no other thread.
class WorkerLoops {
public:
    // `count` loops, at least one.
    explicit WorkerLoops(std::size_t count);
    WorkerLoops(const WorkerLoops&) = delete;
    WorkerLoops& operator=(const WorkerLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    net::io_context& at(std::size_t i) { return loops_[i]->context; }

private:
    struct Loop {
        // Told that it runs on one thread: it queues the handlers of that thread without waking
        // another, and its locks, taken only by threads that hand it work, are never contended
        // by its own.
        net::io_context context{1};
        // A loop with no connection yet keeps running, for the connections to come.
        net::executor_work_guard<net::io_context::executor_type> busy{context.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};
