#include "logger/byte_meter.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Apart by a cache line: no two counting threads write one.
struct alignas(64) Meter {
    // Written by its own thread alone, read by the logger's.
    std::atomic<std::uint64_t> total{0};
};

struct Meters {
    // Orders the adding of a thread's meter against the logger's reading of the list.
    std::mutex mutex;
    // A thread's meter stays when the thread ends: what it counted is counted.
    std::vector<std::unique_ptr<Meter>> all;
    // The sum at the logger's last take.
    std::uint64_t taken = 0;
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

} // namespace

void count_sent_bytes(std::uint64_t bytes)
{
    auto& total = own_meter().total;
    total.store(total.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

std::uint64_t take_sent_bytes()
{
    auto& m = meters();
    std::uint64_t sum = 0;
    {
        std::lock_guard lock(m.mutex);
        for (const auto& meter : m.all)
            sum += meter->total.load(std::memory_order_relaxed);
    }
    const std::uint64_t taken = sum - m.taken;
    m.taken = sum;
    return taken;
}
