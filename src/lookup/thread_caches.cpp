/*
 * Holds each thread's two caches in thread-local pointers, null until an open call succeeds, so
 * callers share nothing between threads but must check for null.
 */
#include "lookup/thread_caches.hpp"

#include "base/kernel_features.hpp"
#include "lookup/listing_cache.hpp"
#include "lookup/path_cache.hpp"

#include <memory>

namespace {

thread_local std::unique_ptr<PathCache> THREAD_PATHS;
thread_local std::unique_ptr<ListingCache> THREAD_LISTINGS;

} // namespace

void open_thread_listing_cache(CacheLimits limits)
{
    if (limits.listing_bytes == 0)
        return;
    // Clears a by-value copy, so the caller can still pass its own limits on to the path cache.
    limits.files = 0;
    limits.missing = 0;
    if (auto watch = ChangeWatch::open())
        THREAD_LISTINGS = std::make_unique<ListingCache>(std::move(watch), limits);
}

ListingCache* thread_listing_cache()
{
    return THREAD_LISTINGS.get();
}

void open_thread_path_cache(CacheLimits limits)
{
    if (limits.files == 0 || !kernel_features().has_cached_lookups)
        return;
    if (auto watch = ChangeWatch::open())
        THREAD_PATHS = std::make_unique<PathCache>(std::move(watch), limits);
}

PathCache* thread_path_cache()
{
    return THREAD_PATHS.get();
}

void keep_thread_caches(net::io_context& loop)
{
    // A cache opened after this call gets no upkeep from it.
    if (THREAD_PATHS)
        THREAD_PATHS->keep_up(loop);
    if (THREAD_LISTINGS)
        THREAD_LISTINGS->keep_up(loop);
}
