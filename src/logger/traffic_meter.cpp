#include "logger/traffic_meter.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Apart by a cache line: no two counting threads write one. Each counter is written by its own
// thread alone and read by the logger's.
struct alignas(64) Meter {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::uint64_t> closed{0};
};

struct Meters {
    // Orders the adding of a thread's meter against the logger's reading of the list.
    std::mutex mutex;
    // A thread's meter stays when the thread ends: what it counted is counted.
    std::vector<std::unique_ptr<Meter>> all;
    // The sums at the logger's last take.
    Traffic taken;
};

Meters& meters()
{
    static Meters m;
    return m;
}

Meter& own_meter()
{
    thread_local Meter* own = [] {
        auto& m = meters();
        std::lock_guard lock(m.mutex);
        m.all.push_back(std::make_unique<Meter>());
        return m.all.back().get();
    }();
    return *own;
}

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

} // namespace

void count_sent_bytes(std::uint64_t bytes)
{
    add(own_meter().bytes, bytes);
}

void count_opened_connection()
{
    add(own_meter().opened, 1);
}

void count_closed_connection()
{
    add(own_meter().closed, 1);
}

Traffic take_traffic()
{
    auto& m = meters();
    Traffic sum;
    {
        std::lock_guard lock(m.mutex);
        for (const auto& meter : m.all) {
            sum.bytes += meter->bytes.load(std::memory_order_relaxed);
            sum.opened += meter->opened.load(std::memory_order_relaxed);
            sum.closed += meter->closed.load(std::memory_order_relaxed);
        }
    }
    const Traffic since{sum.bytes - m.taken.bytes, sum.opened - m.taken.opened,
                        sum.closed - m.taken.closed};
    m.taken = sum;
    return since;
}
