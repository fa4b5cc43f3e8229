#include "base/runtime.hpp"

#include <atomic>
#include <new>

namespace {

// Blocking work is short (metadata, opens, name resolution); the bound caps the threads that a
// burst of requests on a slow disk can hold.
constexpr std::size_t BLOCKING_POOL_THREADS = 64;

std::atomic<TaskFailureReporter> TASK_FAILURE_REPORTER{nullptr};

} // namespace

net::thread_pool& blocking_pool()
{
    static net::thread_pool pool(BLOCKING_POOL_THREADS);
    return pool;
}

void set_task_failure_reporter(TaskFailureReporter report)
{
    TASK_FAILURE_REPORTER.store(report, std::memory_order_release);
}

boost::system::error_code blocking_task_failed(std::exception_ptr e)
{
    if (auto report = TASK_FAILURE_REPORTER.load(std::memory_order_acquire))
        report("Blocking work", e);
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return make_error_code(boost::system::errc::not_enough_memory);
    } catch (...) {
        return make_error_code(boost::system::errc::io_error);
    }
}
