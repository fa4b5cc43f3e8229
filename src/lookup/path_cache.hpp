#pragma once

#include "base/open_file.hpp"
#include "lookup/cache_limits.hpp"
#include "lookup/watch_ledger.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/io_context.hpp>

namespace net = boost::asio;

// A name that leads nowhere: its answer is the 404.
struct CachedMissing {};

// What a remembered path leads to.
using CachedPath = std::variant<OpenFile, CachedMissing>;

// What a worker thread has learnt of paths from the file system for requests, kept with watches
// so that the next request for the same path is answered without a lookup: regular files, kept
// open with their length, and names that lead nowhere. Exact, not fresh-enough: every file and
// directory an answer depends on is watched before the lookup that is remembered, and every
// change reported for them drops what it touches before the next answer is looked up (see
// watch_ledger.hpp). What a watch cannot vouch for is never remembered: a path through a
// symbolic link, or with ".", ".." or empty components, or more than 32 components (each
// directory on the way costs a watch and a look at its file system), anything on a file system
// without reliable events. A full cache or a refused watch only means an answer looked up as
// without the cache.
class PathCache final : private WatchKeeper {
public:
    // Of `limits`, `listing_bytes` is not used.
    PathCache(std::unique_ptr<ChangeWatch> watch, CacheLimits limits);
    PathCache(const PathCache&) = delete;
    PathCache& operator=(const PathCache&) = delete;
    ~PathCache();

    // What `path` (relative to the serving directory) leads to, a file or nothing, if remembered
    // and unchanged since: a remembered path is answered only after the changes reported by a look
    // made since the request `arrived` (take_moment()) are taken; it looks itself when none was.
    std::optional<CachedPath> find(const std::string& path, std::uint64_t arrived);

    // Whether find() would look for news itself: `path` is remembered and no look was made since
    // the request `arrived`. A request that lets the others ready on its thread go first may find
    // that one of them looked for it.
    bool needs_look(const std::string& path, std::uint64_t arrived) const;

    // Watches the serving directory, every directory below it on `path`, and `path` itself, so
    // that the lookup made next may be remembered; dropped, the set gives the watches back.
    // Nothing when `path` is not one that can be remembered, or a watch is refused or would be
    // one too many.
    std::optional<WatchSet> watch(const std::string& path);

    // Remembers `file`, looked up after watch() gave `watched`, for `path`, provided that no
    // symbolic link leads to it and its file system reports every change.
    void remember_file(const std::string& path, WatchSet watched, OpenFile file);

    // Called when a lookup of `path` found no such name. A name asked for again soon after is
    // remembered as leading nowhere, once the directories down to its first missing component
    // are watched (with that component) and found again without a symbolic link; a name asked
    // for once costs nothing more.
    void note_missing(const std::string& path);

    // Has `loop`, which the thread that owns this cache runs, take the changes as they are
    // reported (WatchLedger::keep_up) and close the files nobody asked for lately (close_unused()
    // once a second), for as long as it runs.
    void keep_up(net::io_context& loop);

    // One tick of a coarse clock, about once a second: closes the files that no request found
    // here since the previous tick, between one and two ticks after their last use, so that a
    // file nobody asks for holds neither its file system's mount nor its space for long.
    void close_unused();

    std::size_t files() const { return files_; }
    std::size_t missing() const { return missing_; }
    std::size_t watches() const { return ledger_.watches(); }

private:
    struct Entry {
        CachedPath answer;
        WatchSet watched;
        // The tick of the last request that found it here.
        std::uint32_t used_at;
    };

    void drop(const std::string& key) override;
    void drop_all() override;
    void add(const std::string& key, WatchSet watched, CachedPath answer);
    // Counts `answer` in or out of the bounds' figures.
    void count(const CachedPath& answer, bool is_added);
    void make_room();
    // Drops the oldest key of `order` still remembered as a missing name (`is_missing`) or as a
    // file; false when `order` holds none.
    bool drop_oldest(std::deque<std::string>& order, bool is_missing);

    CacheLimits limits_;
    // Before the entries, whose watches it takes back when they go.
    WatchLedger ledger_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t files_ = 0;
    std::size_t missing_ = 0;
    // The last miss of each of a few slots of paths, by hash: a second miss is remembered.
    std::array<std::size_t, 64> recent_misses_{};
    // Remembered keys, oldest first, to make room, the missing names apart; may hold keys
    // dropped, or remembered as the other kind, since.
    std::deque<std::string> order_;
    std::deque<std::string> missing_order_;
    // Ticks of close_unused(); a plain count, so that a request stamps what it uses with a
    // store and no clock.
    std::uint32_t tick_ = 0;
};
