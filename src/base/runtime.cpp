#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

// Blocking work is short (metadata, opens, name resolution); the bound caps the threads that a
// burst of requests on a slow disk can hold.
constexpr std::size_t BLOCKING_POOL_THREADS = 64;

// A lane may have a quarter of a pool's threads busy: one busy file system still has threads
// enough to keep its disks busy, and a hung one leaves the rest of the tree served.
constexpr std::size_t LANE_SHARE_DIVISOR = 4;

// The lanes not counted as local (network file systems, FUSE, and those not yet known) may have
// half of a pool's threads busy together: two of them still get their full share, and the other
// half stays for local files, however many servers hang. Local work waits on no server, so its
// lanes are bounded one by one only.
constexpr std::size_t OTHERS_SHARE_DIVISOR = 2;

// Work one lane may have waiting: more than a worker's connections would ask of one file system
// at once, and small enough (a few hundred bytes each) that a hung one's queue stays small.
constexpr std::size_t LANE_QUEUE_CAPACITY = 4096;

// Lanes with work at once. Lanes are file systems, or top-level names where the kernel cannot name
// the mount; beyond this many, the work that would start one more is refused.
constexpr std::size_t LANES_CAPACITY = 256;

std::atomic<TaskFailureReporter> TASK_FAILURE_REPORTER{nullptr};

} // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : lane_share_(std::max<std::size_t>(1, threads / LANE_SHARE_DIVISOR)),
      others_share_(std::max<std::size_t>(1, threads / OTHERS_SHARE_DIVISOR)), threads_(threads)
{
}

void BlockingPool::post(Lane lane, PoolJob job)
{
    bool is_refused = false;
    {
        std::lock_guard lock(mutex_);
        auto work = find_lane(lane);
        if (work == lanes_.end() && lanes_.size() < LANES_CAPACITY)
            work = lanes_.insert(lanes_.end(), LaneWork{lane, 0, {}});
        if (work == lanes_.end())
            is_refused = true;
        else if (work->waiting.empty() && has_room(*work))
            take_thread(*work);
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

bool BlockingPool::has_room(const LaneWork& work) const
{
    return work.busy < lane_share_ && (work.lane.is_local || others_busy_ < others_share_);
}

void BlockingPool::take_thread(LaneWork& work)
{
    ++work.busy;
    if (!work.lane.is_local)
        ++others_busy_;
}

void BlockingPool::give_back_thread(LaneWork& work)
{
    --work.busy;
    if (!work.lane.is_local)
        --others_busy_;
}

std::list<BlockingPool::LaneWork>::iterator
BlockingPool::next_to_start(std::list<LaneWork>::iterator done)
{
    auto can_start = [this](const LaneWork& work) {
        return !work.waiting.empty() && has_room(work);
    };
    // A local lane's thread makes room in that lane only.
    if (done->lane.is_local)
        return can_start(*done) ? done : lanes_.end();
    // The others' thread may be what holds any of them back: it goes to the one that gave one
    // back longest ago, so that a busy network file system does not keep it from the rest.
    lanes_.splice(lanes_.end(), lanes_, done);
    return std::find_if(lanes_.begin(), lanes_.end(), [&can_start](const LaneWork& work) {
        return !work.lane.is_local && can_start(work);
    });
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
    Lane next_lane;
    {
        std::lock_guard lock(mutex_);
        auto done = find_lane(lane);
        give_back_thread(*done);
        auto to = next_to_start(done);
        if (to != lanes_.end()) {
            take_thread(*to);
            next = std::move(to->waiting.front());
            to->waiting.pop_front();
            next_lane = to->lane;
        }
        if (done->busy == 0 && done->waiting.empty())
            lanes_.erase(done);
    }
    if (next)
        start(next_lane, std::move(next));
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
