#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

    // Runs loop `i` on this thread until stop(), then waits for the process to end. A handler
    // that throws (a library that throws where it should not) ends that handler's work, not the
    // worker: `on_failure` takes the exception, and the loop goes on.
    [[noreturn]] void run(std::size_t i, const std::function<void(std::exception_ptr)>& on_failure);

    // Stops every loop and waits, for `limit` at most, until every worker has left the handler
    // it was in: from then on no worker sends anything. For the end of the process alone: the
    // loops never run again. False when a worker was still in its handler at the limit.
    bool stop(std::chrono::steady_clock::duration limit);

private:
    struct Loop {
        // Told that one thread runs it: a handler posted from that thread goes on a queue of the
        // thread's own, without the loop's lock or a wake-up; only work handed in from outside
        // (by the pools, by the listener) takes the lock.
        net::io_context context{1};
        // A loop with no connection yet keeps running, for the connections to come.
        net::executor_work_guard<net::io_context::executor_type> busy{context.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::size_t stopped_count_ = 0;
};
