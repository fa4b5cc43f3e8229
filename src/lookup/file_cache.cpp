/*
 * Holds the two caches of each worker thread, one of paths and one of listings, in thread-local
 * slots that look-ups reach without a lock. A worker opens its caches first and calls
 * keep_thread_caches afterwards, since that call passes over a slot that is still empty.
 */
#include "lookup/file_cache.hpp"

#include "base/kernel_features.hpp"
#include "lookup/listing_cache.hpp"
#include "lookup/path_cache.hpp"

#include <algorithm>
#include <sys/resource.h>

namespace {

constexpr std::size_t MAX_FILES = 1024;
constexpr std::size_t MAX_WATCHES = 8192;
constexpr std::size_t MAX_LISTING_BYTES = 8 << 20;
constexpr std::size_t MAX_MISSING = 1024;

// Owned by the thread and destroyed when it ends, so the raw pointers handed out below must not
// outlive it.
thread_local std::unique_ptr<PathCache> THREAD_PATHS;
thread_local std::unique_ptr<ListingCache> THREAD_LISTINGS;

} // namespace

FileCache::Limits FileCache::default_limits(std::size_t threads)
{
    rlimit limit{};
    std::size_t files = MAX_FILES;
    // A soft limit of 1,024 and 4 threads give 1,024 / 8 / 4 = 32 files each; 200 threads give 0,
    // which turns both caches off. MAX_FILES stands when the limit is infinite or unreadable.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        files =
            std::min<std::size_t>(files, limit.rlim_cur / 8 / std::max<std::size_t>(threads, 1));
    // Where the limit leaves no open file to a thread, it has none to spare for the descriptors
    // of a listing cache's watch either.
    std::size_t listing_bytes =
        files == 0 ? 0 : MAX_LISTING_BYTES / std::max<std::size_t>(threads, 1);
    return {files, MAX_WATCHES, listing_bytes, MAX_MISSING};
}

void open_thread_listing_cache(FileCache::Limits limits)
{
    if (limits.listing_bytes == 0)
        return;
    limits.files = 0;
    limits.missing = 0;
    if (auto watch = ChangeWatch::open())
        THREAD_LISTINGS = std::make_unique<ListingCache>(std::move(watch), limits);
}

ListingCache* thread_listing_cache()
{
    return THREAD_LISTINGS.get();
}

void open_thread_file_cache(FileCache::Limits limits)
{
    if (limits.files == 0 || !kernel_features().has_cached_lookups)
        return;
    // Opens a watch apart from the listing cache's; without one the slot stays as it was.
    if (auto watch = ChangeWatch::open())
        THREAD_PATHS = std::make_unique<PathCache>(std::move(watch), limits);
}

PathCache* thread_path_cache()
{
    return THREAD_PATHS.get();
}

void keep_thread_caches(net::io_context& loop)
{
    if (THREAD_PATHS)
        THREAD_PATHS->keep_up(loop);
    if (THREAD_LISTINGS)
        THREAD_LISTINGS->keep_up(loop);
}
