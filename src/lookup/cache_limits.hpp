#pragma once

#include <cstddef>

// The bounds of a worker thread's caches: its PathCache and its ListingCache, each with a ledger
// of watches of its own (watch_ledger.hpp).
struct CacheLimits {
    std::size_t files;
    // Watches of each cache.
    std::size_t watches;
    // Encoded listing rows, in bytes, all listings together.
    std::size_t listing_bytes;
    // Names remembered as leading nowhere.
    std::size_t missing;
};

// The bounds for each of `threads` worker threads: at most 1,024 open files, and all threads
// together never more than an eighth of the descriptors the process may have, so that accepting
// connections does not run out; at most 8,192 watches for each cache and 1,024 missing names; and
// 8 MiB of listings for all threads together. A thread left no open file gets no caches.
CacheLimits default_cache_limits(std::size_t threads);
