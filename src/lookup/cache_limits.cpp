#include "lookup/cache_limits.hpp"

#include <algorithm>
#include <sys/resource.h>

namespace {

constexpr std::size_t MAX_FILES = 1024;
constexpr std::size_t MAX_WATCHES = 8192;
constexpr std::size_t MAX_LISTING_BYTES = 8 << 20;
constexpr std::size_t MAX_MISSING = 1024;

} // namespace

CacheLimits default_cache_limits(std::size_t threads)
{
    rlimit limit{};
    std::size_t files = MAX_FILES;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        files =
            std::min<std::size_t>(files, limit.rlim_cur / 8 / std::max<std::size_t>(threads, 1));
    // Where the limit leaves no open file to a thread, it has none to spare for the descriptors
    // of a listing cache's watch either.
    std::size_t listing_bytes =
        files == 0 ? 0 : MAX_LISTING_BYTES / std::max<std::size_t>(threads, 1);
    return {files, MAX_WATCHES, listing_bytes, MAX_MISSING};
}
