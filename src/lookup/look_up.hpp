#pragma once

#include "base/open_file.hpp"
#include "lookup/rows_digest.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace net = boost::asio;

class PathCache;
class ListingCache;

// Nothing there that a request may be answered with.
struct Missing {
    // Or nothing found because the process had no descriptor left to open what is there (a file,
    // a directory to list): worth another look once some are free, and no answer of "missing".
    bool is_out_of_descriptors = false;
};

// An open regular file to answer with.
struct FoundFile {
    // The file's own name, which picks its content type: the path asked for, its directory's
    // index.html, or the SPA file.
    std::string path;
    OpenFile file;
};

// A directory's listing rows, encoded as the page carries them, and their digest.
struct FoundListing {
    std::shared_ptr<const std::string> rows_json;
    // The page of these rows for the request, gzip-compressed when the rules ask for it.
    std::shared_ptr<const std::string> page;
    RowsDigest digest;
};

using Found = std::variant<Missing, FoundFile, FoundListing>;

// What decides a directory's answer besides its path.
struct LookupRules {
    // Served for every directory, which then never shows a listing (--spa); none when null.
    const std::filesystem::path* spa_file = nullptr;
    // A directory with an entry named index.html answers with it (a 404 when that is no regular
    // file) instead of its listing.
    bool show_html = false;
    // The answer shows the file's status to the client (validators, with byte ranges): it is read
    // anew from the descriptor, not taken as remembered, since a write made through native AIO
    // reports no change to a watch.
    bool needs_exact_status = false;
    // A listing found comes with its page, the page of `page_path`, the decoded request path it
    // shows (which outlives the look-up), gzip-compressed when `wants_gzip`: remembered beside the
    // rows, so that the page of a remembered listing is not made or compressed again.
    bool wants_gzip = false;
    std::string_view page_path;
};

// The caches a look-up goes through; either may be missing.
struct LookupCaches {
    PathCache* paths = nullptr;
    ListingCache* listings = nullptr;
};

// The calling worker thread's caches (open_thread_path_cache, open_thread_listing_cache).
LookupCaches thread_lookup_caches();

// What answers `local`, a path relative to the serving directory that stays inside it, for a
// request that `arrived` (take_moment(), once it was read whole): exactly what a look at the
// disk made then would find. Answered from `caches` where they vouch for it, from what the
// kernel holds in memory on the calling worker where that suffices, and on the blocking pool
// otherwise; what was looked up there is remembered in `caches` when a watch vouches for it.
net::awaitable<Found> look_up(LookupCaches caches, std::string local, LookupRules rules,
                              std::uint64_t arrived);
