#include "main/runtime.hpp"

namespace {

// Blocking work is short (metadata, opens, name resolution); the bound caps the threads that a
// burst of requests on a slow disk can hold.
constexpr std::size_t BLOCKING_POOL_THREADS = 64;

} // namespace

net::thread_pool& blocking_pool()
{
    static net::thread_pool pool(BLOCKING_POOL_THREADS);
    return pool;
}
