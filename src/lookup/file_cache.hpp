#pragma once

#include "base/change_watch.hpp"
#include "base/open_file.hpp"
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

// A name that leads nowhere: its answer is the 404.
struct CachedMissing {};

// What a remembered path leads to.
using CachedPath = std::variant<OpenFile, CachedMissing>;

// A directory's listing rows, encoded as the page carries them.
struct CachedListing {
    std::shared_ptr<const std::string> rows_json;
    // Whether an entry is named index.html: then a request with show_html is not the listing's.
    bool has_index = false;
};

// Watches and the entry of each that an answer goes through; an empty entry for a watch whose
// every event concerns the answer (the file itself, the listed directory, a listed file).
struct Watched {
    struct Link {
        int wd;
        std::string entry;
    };
    std::vector<Link> links;
};

// A listing read on the blocking pool with watches placed first, to be remembered afterwards by
// the worker thread that asked for it (FileCache::remember_listing).
struct ListingScan {
    boost::system::result<std::vector<DirectoryFile>> rows;
    // What the scan watched; to be given back when the listing is not remembered.
    Watched watched;
    bool may_remember = false;
};

// What a worker thread hands the blocking pool so that a listing can be read there under watches
// of the thread's cache. The watch descriptor is shared: the read may outlive the thread.
class ListingWatch {
public:
    ListingWatch(std::shared_ptr<ChangeWatch> watch, std::size_t max_watches, std::uint64_t since)
        : watch_(std::move(watch)), max_watches_(max_watches), since_(since)
    {
    }

    // On any thread: the rows of the directory `key` ("" for the serving directory), read after
    // the serving directory, every directory on the way and the directory itself are watched,
    // and with each entry that is not a directory watched before its status is read.
    ListingScan scan(const std::string& key) const;

    std::uint64_t since() const { return since_; }

private:
    std::shared_ptr<ChangeWatch> watch_;
    std::size_t max_watches_;
    std::uint64_t since_;
};

// What a worker thread has learnt from the file system for requests, kept with watches so that
// the next request for the same path is answered without a lookup: regular files, kept open
// with their length, names that lead nowhere, and directory listings. Exact, not fresh-enough:
// every file and directory an answer depends on is watched before the lookup that is remembered,
// and every change reported for them drops what it touches before the next answer is looked up (see
// change_watch.hpp for why a look right before is enough). What a watch cannot vouch for is never
// remembered: a path through a symbolic link, or with ".", ".." or empty components, or more than
// 32 components (each directory on the way costs a watch and a look at its file system), anything
// on a file system without reliable events. A full cache or a refused watch only means an answer
// looked up as without the cache.
class FileCache {
public:
    struct Limits {
        std::size_t files;
        std::size_t watches;
        // Encoded listing rows, in bytes, all listings together.
        std::size_t listing_bytes;
        // Names remembered as leading nowhere.
        std::size_t missing;
    };

    // The bounds for each of `threads` worker threads: at most 1,024 open files, and all threads
    // together never more than an eighth of the descriptors the process may have, so that
    // accepting connections does not run out; at most 8,192 watches and 1,024 missing names; and
    // 8 MiB of listings for all threads together. A thread left no open file gets no caches.
    static Limits default_limits(std::size_t threads);

    FileCache(std::unique_ptr<ChangeWatch> watch, Limits limits);
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;
    ~FileCache();

    // What `path` (relative to the serving directory) leads to, a file or nothing, if remembered
    // and unchanged since: a remembered path is answered only after the changes reported by a look
    // made since the request `arrived` (take_moment()) are taken; it looks itself when none was.
    std::optional<CachedPath> find(const std::string& path, std::uint64_t arrived);

    // Whether find() would look for news itself: `path` is remembered and no look was made since
    // the request `arrived`. A request that lets the others ready on its thread go first may find
    // that one of them looked for it.
    bool needs_look(const std::string& path, std::uint64_t arrived) const;

    // Watches the serving directory, every directory below it on `path`, and `path` itself, so
    // that the lookup made next may be remembered. Nothing when `path` is not one that can be
    // remembered, or a watch is refused or would be one too many.
    std::optional<Watched> watch(const std::string& path);

    // Remembers `file`, looked up after watch() gave `watched`, for `path`, provided that no
    // symbolic link leads to it and its file system reports every change.
    void remember(const std::string& path, Watched watched, OpenFile file);

    // Gives up the watches of a lookup that is not to be remembered.
    void forget(const Watched& watched);

    // Called when a lookup of `path` found no such name. A name asked for again soon after is
    // remembered as leading nowhere, once the directories down to its first missing component
    // are watched (with that component) and found again without a symbolic link; a name asked
    // for once costs nothing more.
    void note_missing(const std::string& path);

    // The listing of directory `key` ("" for the serving directory), if remembered and unchanged.
    std::optional<CachedListing> find_listing(const std::string& key, std::uint64_t arrived);

    // For a listing about to be read on the blocking pool; nothing when `key` cannot be
    // remembered.
    std::optional<ListingWatch> watch_listing(const std::string& key);

    // Remembers the listing of `key` read under `watch` with `watched`, unless something it
    // depends on changed since watch_listing() (the events may have been taken for other requests
    // in the meantime: the cache keeps the latest ones for this). Gives the watches up otherwise.
    void remember_listing(const std::string& key, const ListingWatch& watch, Watched watched,
                          CachedListing listing);

    // Has `loop`, which the thread that owns this cache runs, take the changes as they are
    // reported and close the files nobody asked for lately (close_unused() once a second), for as
    // long as it runs: nothing changed, deleted or unmounted stays open until the next request
    // for it. Taking changes early never loosens the exactness: a request that counts on a look
    // arrived before it.
    void keep_up(net::io_context& loop);

    // One tick of a coarse clock, about once a second: closes the files that no request found
    // here since the previous tick, between one and two ticks after their last use, so that a
    // file nobody asks for holds neither its file system's mount nor its space for long.
    void close_unused();

    std::size_t files() const { return files_; }
    std::size_t listings() const { return entries_.size() - files_ - missing_; }
    std::size_t missing() const { return missing_; }
    std::size_t watches() const { return watches_.size(); }

private:
    using Answer = std::variant<OpenFile, CachedListing, CachedMissing>;
    struct Entry {
        Answer answer;
        std::vector<int> wds;
        // The tick of the last request that found it here.
        std::uint32_t used_at;
    };
    // A remembered key that a watch vouches for, and the entry of the watched directory that the
    // answer goes through (empty: every event on the watch).
    struct Dependent {
        std::string key;
        std::string entry;
    };
    struct Watch {
        std::vector<Dependent> dependents;
    };

    // The entry remembered for `key`, after the changes reported since were taken.
    const Entry* find_entry(const std::string& key, std::uint64_t arrived);
    void take_changes_if_any();
    void take_changes();
    void record(ChangeWatch::Change change);
    bool changed_since(std::uint64_t since, const Watched& watched) const;
    void add(const std::string& key, Watched watched, Answer answer);
    // Counts `answer` in or out of the bounds' figures.
    void count(const Answer& answer, bool is_added);
    void make_room();
    // Drops the oldest key of `order` still remembered as a missing name (`is_missing`) or as
    // anything else; false when `order` holds none.
    bool drop_oldest(std::deque<std::string>& order, bool is_missing);
    void drop(const std::string& key);
    void drop_all();
    void forget_unused(int wd);

    std::shared_ptr<ChangeWatch> watch_;
    Limits limits_;
    // Files by their path; listings by "/" and the directory's path.
    std::unordered_map<std::string, Entry> entries_;
    std::size_t files_ = 0;
    std::size_t missing_ = 0;
    std::size_t listing_bytes_ = 0;
    // The last miss of each of a few slots of paths, by hash: a second miss is remembered.
    std::array<std::size_t, 64> recent_misses_{};
    std::unordered_map<int, Watch> watches_;
    // Remembered keys, oldest first, to make room, the missing names apart; may hold keys
    // dropped, or remembered as the other kind, since.
    std::deque<std::string> order_;
    std::deque<std::string> missing_order_;
    std::vector<ChangeWatch::Change> changes_;
    // The latest changes taken and watches given up, for the listings read meanwhile on the pool:
    // numbered from `history_start_`; older ones are lost.
    std::deque<ChangeWatch::Change> history_;
    std::uint64_t history_start_ = 0;
    // Ticks of close_unused(); a plain count, so that a request stamps what it uses with a
    // store and no clock.
    std::uint32_t tick_ = 0;
};

// Gives the calling worker thread a listing cache with `limits` (of which `files` and `missing`
// are not used); none where the kernel gives no watch, or `limits` no listing bytes.
void open_thread_listing_cache(FileCache::Limits limits);

// The calling thread's listing cache; nothing when it has none.
FileCache* thread_listing_cache();

// Gives the calling worker thread a cache with `limits`; none where the kernel gives no watch or
// no cached lookups, or `limits` no open file.
void open_thread_file_cache(FileCache::Limits limits);

// The calling thread's cache; nothing when it has none.
FileCache* thread_file_cache();

// Has `loop`, which the calling worker thread runs, keep the thread's caches up
// (FileCache::keep_up).
void keep_thread_caches(net::io_context& loop);
