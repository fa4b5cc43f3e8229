#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

// Blocking work is short (metadata, opens, name resolution); the bound caps the threads that a
// burst of requests on a slow disk can hold.
constexpr std::size_t BLOCKING_POOL_THREADS = 64;

// A lane may have a quarter of a pool's threads busy: four hung mounts at once still leave the
// rest of the tree served, and one busy mount still has threads enough to keep its disks busy.
constexpr std::size_t LANE_SHARE_DIVISOR = 4;

// Work one lane may have waiting: more than a worker's connections would ask of one mount at
// once, and small enough (a few hundred bytes each) that a hung mount's queue stays small.
constexpr std::size_t LANE_QUEUE_CAPACITY = 4096;

// Lanes with work at once. Lanes are mounts, or top-level names where the kernel cannot name the
// mount; beyond this many, the work that would start one more is refused.
constexpr std::size_t LANES_CAPACITY = 256;

std::atomic<TaskFailureReporter> TASK_FAILURE_REPORTER{nullptr};

} // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : lane_share_(std::max<std::size_t>(1, threads / LANE_SHARE_DIVISOR)), threads_(threads)
{
}

void BlockingPool::post(Lane lane, PoolJob job)
{
    bool is_refused = false;
    {
        std::lock_guard lock(mutex_);
        auto work = find_lane(lane);
        if (work == lanes_.end() && lanes_.size() < LANES_CAPACITY)
            lanes_.push_back(LaneWork{lane, 1, {}});
        else if (work == lanes_.end())
            is_refused = true;
        else if (work->busy < lane_share_)
            ++work->busy;
        else if (work->waiting.size() < LANE_QUEUE_CAPACITY)
            return work->waiting.push_back(std::move(job));
        else
            is_refused = true;
    }
    if (is_refused)
        return std::move(job)(false);
    start(lane, std::move(job));
}

std::list<BlockingPool::LaneWork>::iterator BlockingPool::find_lane(Lane lane)
{
    return std::find_if(lanes_.begin(), lanes_.end(),
                        [lane](const LaneWork& work) { return work.lane == lane; });
}

void BlockingPool::start(Lane lane, PoolJob job)
{
    net::post(threads_, [this, lane, job = std::move(job)]() mutable {
        std::move(job)(true);
        finish(lane);
    });
}

void BlockingPool::finish(Lane lane)
{
    PoolJob next;
    {
        std::lock_guard lock(mutex_);
        auto work = find_lane(lane);
        if (!work->waiting.empty()) {
            next = std::move(work->waiting.front());
            work->waiting.pop_front();
        } else if (--work->busy == 0) {
            lanes_.erase(work);
        }
    }
    if (next)
        start(lane, std::move(next));
}

BlockingPool& blocking_pool()
{
    static BlockingPool pool(BLOCKING_POOL_THREADS);
    return pool;
}

boost::system::error_code pool_refused()
{
    return make_error_code(boost::system::errc::resource_unavailable_try_again);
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
