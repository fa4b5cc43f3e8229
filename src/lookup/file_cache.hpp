#pragma once

#include "base/change_watch.hpp"
#include "base/fd.hpp"
#include "html/html.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// An open regular file and its status as read from the descriptor when it was remembered.
struct CachedFile {
    SharedFd fd;
    struct stat status;
};

// A name that leads nowhere: its answer is the 404.
struct CachedMissing {};

// What a remembered path leads to.
using CachedPath = std::variant<CachedFile, CachedMissing>;

// A directory's listing rows, encoded as the page carries them.
struct CachedListing {
    std::shared_ptr<const std::string> rows_json;
    // Whether an entry is named index.html: then a request with show_html is not the listing's.
    bool has_index = false;
};

class PathCache;
class ListingCache;

// The bounds of a worker thread's caches: its PathCache and its ListingCache, each with a ledger
// of watches of its own (watch_ledger.hpp).
struct FileCache {
    struct Limits {
        std::size_t files;
        // Watches of each cache.
        std::size_t watches;
        // Encoded listing rows, in bytes, all listings together.
        std::size_t listing_bytes;
        // Names remembered as leading nowhere.
        std::size_t missing;
    };

    // The bounds for each of `threads` worker threads: at most 1,024 open files, and all threads
    // together never more than an eighth of the descriptors the process may have, so that
    // accepting connections does not run out; at most 8,192 watches for each cache and 1,024
    // missing names; and 8 MiB of listings for all threads together. A thread left no open file
    // gets no caches.
    static Limits default_limits(std::size_t threads);
};

// Gives the calling worker thread a listing cache with `limits` (of which `files` and `missing`
// are not used); none where the kernel gives no watch, or `limits` no listing bytes.
void open_thread_listing_cache(FileCache::Limits limits);

// The calling thread's listing cache; nothing when it has none.
ListingCache* thread_listing_cache();

// Gives the calling worker thread a cache of paths with `limits`; none where the kernel gives no
// watch or no cached lookups, or `limits` no open file.
void open_thread_file_cache(FileCache::Limits limits);

// The calling thread's cache of paths; nothing when it has none.
PathCache* thread_path_cache();

// Has `loop`, which the calling worker thread runs, keep the thread's caches up
// (PathCache::keep_up, ListingCache::keep_up).
void keep_thread_caches(net::io_context& loop);
