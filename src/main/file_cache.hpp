#pragma once

#include "base/change_watch.hpp"
#include "base/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct CachedFile {
    SharedFd fd;
    std::uint64_t size = 0;
};

// The regular files a worker thread has opened for requests, kept open with their length, so
// that the next request for the same path is answered without a lookup. Exact, not fresh-enough:
// every file and directory on a remembered path is watched before the lookup that is
// remembered, and every change reported for them drops what it touches before the next answer
// is looked up (see change_watch.hpp for why a look right before is enough). What a watch cannot
// vouch for is never remembered: a path through a symbolic link, or with ".", ".." or empty
// components, a file on a file system without reliable events. A full cache or a refused watch
// only means an answer looked up as without the cache.
class FileCache {
public:
    struct Limits {
        std::size_t files;
        std::size_t watches;
    };

    // The bounds for each of `threads` worker threads: at most 1,024 open files, and all threads
    // together never more than an eighth of the descriptors the process may have, so that
    // accepting connections does not run out; at most 8,192 watches.
    static Limits default_limits(std::size_t threads);

    FileCache(std::unique_ptr<ChangeWatch> watch, Limits limits);
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;
    ~FileCache();

    // The file that `path` (relative to the serving directory) leads to, if remembered and
    // unchanged since: a remembered path is answered only after the reported changes are taken.
    std::optional<CachedFile> find(const std::string& path);

    // Watches the serving directory, every directory below it on `path`, and `path` itself, so
    // that the lookup made next may be remembered. Nothing when `path` is not one that can be
    // remembered, or a watch is refused or would be one too many.
    struct Watched {
        // The serving directory's, those of the directories below it, the file's.
        std::vector<int> wds;
    };
    std::optional<Watched> watch(const std::string& path);

    // Remembers `file`, looked up after watch() gave `watched`, for `path`, provided that no
    // symbolic link leads to it and its file system reports every change. `device` and `inode`
    // name the file that was opened.
    void remember(const std::string& path, Watched watched, CachedFile file, dev_t device,
                  ino_t inode);

    // Gives up the watches of a lookup that is not to be remembered.
    void forget(const Watched& watched);

    std::size_t files() const { return entries_.size(); }
    std::size_t watches() const { return watches_.size(); }

private:
    struct Entry {
        CachedFile file;
        std::vector<int> wds;
    };
    // A remembered path that a watch vouches for, and the entry of the watched directory that
    // the path goes through (none for the watch on the file itself).
    struct Dependent {
        std::string path;
        std::string entry;
    };
    struct Watch {
        std::vector<Dependent> dependents;
    };

    void take_changes();
    void drop(const std::string& path);
    void drop_all();
    void forget_unused(int wd);

    std::unique_ptr<ChangeWatch> watch_;
    Limits limits_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<int, Watch> watches_;
    // Remembered paths, oldest first, to make room; may hold paths dropped since.
    std::deque<std::string> order_;
    std::vector<ChangeWatch::Change> changes_;
};

// Gives the calling worker thread a cache with `limits`; none where the kernel gives no watch or
// no cached lookups.
void open_thread_file_cache(FileCache::Limits limits);

// The calling thread's cache; nothing when it has none.
FileCache* thread_file_cache();
