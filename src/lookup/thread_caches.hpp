#pragma once

#include "lookup/cache_limits.hpp"

#include <boost/asio/io_context.hpp>

namespace net = boost::asio;

class PathCache;
class ListingCache;

// Gives the calling worker thread a listing cache with `limits` (of which `files` and `missing`
// are not used); none where the kernel gives no watch, or `limits` no listing bytes.
void open_thread_listing_cache(CacheLimits limits);

// The calling thread's listing cache; nothing when it has none.
ListingCache* thread_listing_cache();

// Gives the calling worker thread a cache of paths with `limits`; none where the kernel gives no
// watch or no cached lookups, or `limits` no open file.
void open_thread_path_cache(CacheLimits limits);

// The calling thread's cache of paths; nothing when it has none.
PathCache* thread_path_cache();

// Has `loop`, which the calling worker thread runs, keep the thread's caches up
// (PathCache::keep_up, ListingCache::keep_up).
void keep_thread_caches(net::io_context& loop);
