#include "lookup/file_cache.hpp"

#include "base/file_access.hpp"
#include "base/kernel_features.hpp"
#include "base/openat2.hpp"
#include "base/runtime.hpp"
#include "logger/log_msg.hpp"
#include "lookup/directory_scan.hpp"

#include <algorithm>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {

constexpr std::size_t MAX_FILES = 1024;
constexpr std::size_t MAX_WATCHES = 8192;
constexpr std::size_t MAX_LISTING_BYTES = 8 << 20;
constexpr std::size_t MAX_MISSING = 1024;
// Components of the deepest path remembered. Remembering a path watches, and reads the file
// system type of, every directory on the way, on the worker thread that looked it up: a deeper
// one is looked up each time, on the pool when the kernel's memory does not hold it.
constexpr std::size_t MAX_CACHED_DEPTH = 32;
// Changes kept for listings being read on the pool; a read that takes longer than this many
// changes is not remembered.
constexpr std::size_t MAX_HISTORY = 1024;
// A file that no request found for this many ticks of this length is closed, so that it keeps
// its file system from being unmounted (which no change report tells of while it is refused) for
// two seconds at most after its last request, while one asked for every second or so stays open.
constexpr auto TICK = std::chrono::seconds(1);
constexpr std::uint32_t UNUSED_TICKS = 2;

// Where the answers of directories are kept, apart from the files' paths, which never begin so.
std::string listing_entry_key(const std::string& key)
{
    return "/" + key;
}

// Whether `path` leads to the file `device`/`inode` without a symbolic link; from what the
// kernel holds in memory when `cached_only`, else it may wait on the disk.
bool is_reached_without_links(const std::string& path, dev_t device, ino_t inode, bool cached_only)
{
    const char* name = path.empty() ? "." : path.c_str();
    UniqueFd fd = open_resolved(AT_FDCWD, name, O_PATH,
                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                                    (cached_only ? RESOLVE_CACHED : 0));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Whether the file system that statfs(2) or fstatfs(2) described in `fs` (after returning `rc`)
// reports every change.
bool is_reliable(int rc, const struct statfs& fs)
{
    return rc == 0 && has_reliable_events(static_cast<std::uint64_t>(fs.f_type));
}

// The components of `path`, a plain one.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return parts;
        path.remove_prefix(slash + 1);
    }
}

// Whether every component of `path` is a plain name, so that the directories above the file are
// exactly its prefixes, and they are few enough to watch on a worker thread.
bool is_plain(std::string_view path)
{
    auto parts = components(path);
    return parts.size() <= MAX_CACHED_DEPTH &&
           std::none_of(parts.begin(), parts.end(), [](std::string_view part) {
               return part.empty() || part == "." || part == "..";
           });
}

// Watches `at` as a directory or a file, for the events of its `entry` (all when empty), into
// `taken`. False when the watch is refused or a directory's file system does not report every
// change.
bool take_watch(ChangeWatch& watch, const std::string& at, std::string_view entry, bool directory,
                Watched& taken)
{
    const char* name = at.empty() ? "." : at.c_str();
    auto wd = directory ? watch.watch_directory(name) : watch.watch_file(name);
    if (!wd)
        return false;
    taken.links.push_back({*wd, std::string(entry)});
    // A directory on a file system that does not report every change could change under the
    // path unseen, even when what it leads to lives elsewhere.
    struct statfs fs {};
    return !directory || is_reliable(::statfs(name, &fs), fs);
}

// Watches the serving directory and each directory below it on the way to `path`, each with the
// entry that `path` goes through, into `taken`; as take_watch().
bool watch_way(ChangeWatch& watch, const std::string& path, Watched& taken)
{
    if (path.empty())
        return true;
    std::size_t end = 0;
    for (auto part : components(path)) {
        if (!take_watch(watch, path.substr(0, end == 0 ? 0 : end - 1), part, true, taken))
            return false;
        end += part.size() + 1;
    }
    return true;
}

// watch_way(), and then `path` itself as a directory or a file, with an empty entry. False when a
// watch is refused or a directory's file system does not report every change: what `taken`
// holds must then be given back. May run on any thread.
bool watch_path(ChangeWatch& watch, const std::string& path, bool is_directory, Watched& taken)
{
    return watch_way(watch, path, taken) && take_watch(watch, path, "", is_directory, taken);
}

UniqueFd open_cached_directory(int at, const char* name, std::uint64_t flags)
{
    return open_resolved(at, name, flags | O_DIRECTORY,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED);
}

// Whether the names in directory `at` are told apart by their exact bytes, as inotify reports
// them. In a case-folding directory "A.TXT" is found once "a.txt" is made, which its watch
// reports by the other name.
bool has_exact_names(int at)
{
    UniqueFd dir = open_cached_directory(at, ".", O_RDONLY);
    int flags = 0;
    return dir && ::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) == 0 && !(flags & FS_CASEFOLD_FL);
}

// The length of the part of `path`, a plain one, that ends with its first missing component,
// found from what the kernel holds in memory and through directories alone, no symbolic link
// followed; nothing when the path cannot be found so (a link, a component that is not a
// directory, a refusal, a name the caches do not know, a directory that folds case).
std::optional<std::size_t> first_missing(const std::string& path)
{
    UniqueFd dir;
    std::size_t end = 0;
    for (auto part : components(path)) {
        end += part.size();
        const int at = dir ? dir.get() : AT_FDCWD;
        UniqueFd next = open_cached_directory(at, std::string(part).c_str(), O_PATH);
        if (!next) {
            if (errno == ENOENT && has_exact_names(at))
                return end;
            return std::nullopt;
        }
        dir = std::move(next);
        ++end;
    }
    return std::nullopt;
}

// Watches each entry of a directory that is not itself one before the scan reads its status, so
// that a listing shows sizes no later than their watches.
class EntryWatcher final : public ScanObserver {
public:
    EntryWatcher(ChangeWatch& watch, const std::string& key, std::size_t max_watches,
                 Watched& taken)
        : watch_(watch), prefix_(key.empty() ? key : key + "/"), max_watches_(max_watches),
          taken_(taken)
    {
    }

    void opened(int dir_fd) override
    {
        struct stat st {};
        struct statfs fs {};
        is_whole_ = ::fstat(dir_fd, &st) == 0 && is_reliable(::fstatfs(dir_fd, &fs), fs);
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }

    void before_status(int, const std::string& name) override
    {
        if (!is_whole_)
            return;
        if (taken_.links.size() >= max_watches_) {
            is_whole_ = false;
            return;
        }
        auto wd = watch_.watch_file((prefix_ + name).c_str());
        if (!wd) {
            is_whole_ = false;
            return;
        }
        taken_.links.push_back({*wd, ""});
    }

    // A file of another device is mounted there: its file system may not report its changes.
    void status(const struct stat* st) override
    {
        if (st && st->st_dev != device_)
            is_whole_ = false;
    }

    bool is_whole() const { return is_whole_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

private:
    ChangeWatch& watch_;
    std::string prefix_;
    std::size_t max_watches_;
    Watched& taken_;
    bool is_whole_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace

ListingScan ListingWatch::scan(const std::string& key) const
{
    ListingScan scan;
    if (!watch_path(*watch_, key, true, scan.watched)) {
        scan.rows = get_files_in_dir2(key);
        return scan;
    }
    EntryWatcher watcher(*watch_, key, max_watches_, scan.watched);
    scan.rows = get_files_in_dir2(key, &watcher);
    scan.may_remember = scan.rows && watcher.is_whole() &&
                        is_reached_without_links(key, watcher.device(), watcher.inode(), false);
    return scan;
}

FileCache::Limits FileCache::default_limits(std::size_t threads)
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

FileCache::FileCache(std::unique_ptr<ChangeWatch> watch, Limits limits)
    : watch_(std::move(watch)), limits_(limits)
{
}

FileCache::~FileCache() = default;

const FileCache::Entry* FileCache::find_entry(const std::string& key, std::uint64_t arrived)
{
    // A key that is not here is looked up anyway: only a remembered one needs the news first.
    if (!entries_.contains(key))
        return nullptr;
    if (!watch_->has_looked_since(arrived))
        take_changes_if_any();
    auto it = entries_.find(key);
    if (it == entries_.end())
        return nullptr;
    it->second.used_at = tick_;
    return &it->second;
}

std::optional<CachedPath> FileCache::find(const std::string& path, std::uint64_t arrived)
{
    const Entry* entry = find_entry(path, arrived);
    if (!entry)
        return std::nullopt;
    if (const auto* file = std::get_if<OpenFile>(&entry->answer))
        return *file;
    return CachedMissing{};
}

bool FileCache::needs_look(const std::string& path, std::uint64_t arrived) const
{
    return !watch_->has_looked_since(arrived) && entries_.contains(path);
}

std::optional<Watched> FileCache::watch(const std::string& path)
{
    if (limits_.files == 0 || !is_plain(path))
        return std::nullopt;
    Watched watched;
    bool is_watched = watch_path(*watch_, path, false, watched);
    std::size_t added = 0;
    for (const auto& link : watched.links)
        added += watches_.contains(link.wd) ? 0 : 1;
    if (!is_watched || watches_.size() + added > limits_.watches) {
        forget(watched);
        return std::nullopt;
    }
    return watched;
}

void FileCache::remember(const std::string& path, Watched watched, OpenFile file)
{
    struct statfs fs {};
    if (!is_reached_without_links(path, file.status.st_dev, file.status.st_ino, true) ||
        !is_reliable(::fstatfs(file.fd->get(), &fs), fs)) {
        forget(watched);
        return;
    }
    add(path, std::move(watched), std::move(file));
}

void FileCache::forget(const Watched& watched)
{
    for (const auto& link : watched.links)
        forget_unused(link.wd);
}

void FileCache::note_missing(const std::string& path)
{
    if (limits_.missing == 0 || !is_plain(path))
        return;
    const std::size_t hash = std::hash<std::string>{}(path);
    std::size_t& slot = recent_misses_[hash % recent_misses_.size()];
    if (slot != hash) {
        slot = hash;
        return;
    }
    auto missing = first_missing(path);
    if (!missing)
        return;
    const std::string way = path.substr(0, *missing);
    Watched watched;
    // Found missing again once the way is watched, the name stays missing until an event says
    // otherwise.
    if (!watch_way(*watch_, way, watched) || first_missing(path) != missing) {
        forget(watched);
        return;
    }
    add(path, std::move(watched), CachedMissing{});
}

std::optional<CachedListing> FileCache::find_listing(const std::string& key, std::uint64_t arrived)
{
    const Entry* entry = find_entry(listing_entry_key(key), arrived);
    if (!entry)
        return std::nullopt;
    return std::get<CachedListing>(entry->answer);
}

std::optional<ListingWatch> FileCache::watch_listing(const std::string& key)
{
    if (limits_.listing_bytes == 0 || (!key.empty() && !is_plain(key)))
        return std::nullopt;
    return ListingWatch(watch_, limits_.watches, history_start_ + history_.size());
}

void FileCache::remember_listing(const std::string& key, const ListingWatch& watch, Watched watched,
                                 CachedListing listing)
{
    take_changes_if_any();
    if (changed_since(watch.since(), watched) ||
        listing.rows_json->size() > limits_.listing_bytes) {
        forget(watched);
        return;
    }
    add(listing_entry_key(key), std::move(watched), std::move(listing));
}

void FileCache::count(const Answer& answer, bool is_added)
{
    auto change = [is_added](std::size_t& figure, std::size_t by) {
        figure = is_added ? figure + by : figure - by;
    };
    if (std::holds_alternative<OpenFile>(answer))
        change(files_, 1);
    else if (std::holds_alternative<CachedMissing>(answer))
        change(missing_, 1);
    else
        change(listing_bytes_, std::get<CachedListing>(answer).rows_json->size());
}

void FileCache::add(const std::string& key, Watched watched, Answer answer)
{
    // The new answer may rely on the same watches as the one it replaces: it takes them on
    // before the old one gives them up.
    std::vector<int> old_wds;
    if (auto old = entries_.find(key); old != entries_.end()) {
        old_wds = std::move(old->second.wds);
        count(old->second.answer, false);
        entries_.erase(old);
        for (int wd : old_wds)
            std::erase_if(watches_[wd].dependents,
                          [&](const Dependent& d) { return d.key == key; });
    }
    const bool is_missing = std::holds_alternative<CachedMissing>(answer);
    Entry entry{std::move(answer), {}, tick_};
    for (auto& link : watched.links) {
        watches_[link.wd].dependents.push_back({key, std::move(link.entry)});
        entry.wds.push_back(link.wd);
    }
    count(entry.answer, true);
    entries_.emplace(key, std::move(entry));
    for (int wd : old_wds)
        forget_unused(wd);

    auto& order = is_missing ? missing_order_ : order_;
    if (order.size() >= 2 * entries_.size() + 64)
        std::erase_if(order, [this](const std::string& k) { return !entries_.contains(k); });
    order.push_back(key);
    make_room();
}

void FileCache::make_room()
{
    auto is_over = [this] {
        return files_ > limits_.files || missing_ > limits_.missing ||
               watches_.size() > limits_.watches || listing_bytes_ > limits_.listing_bytes;
    };
    // Missing names make room among themselves: however many are asked for, they never push
    // out a file. The newest answer goes last, when it alone is over a bound.
    while (missing_ > limits_.missing && drop_oldest(missing_order_, true)) {
    }
    while (is_over() && drop_oldest(order_, false)) {
    }
    while (is_over() && drop_oldest(missing_order_, true)) {
    }
}

bool FileCache::drop_oldest(std::deque<std::string>& order, bool is_missing)
{
    while (!order.empty()) {
        std::string key = std::move(order.front());
        order.pop_front();
        auto it = entries_.find(key);
        if (it != entries_.end() &&
            std::holds_alternative<CachedMissing>(it->second.answer) == is_missing) {
            drop(key);
            return true;
        }
    }
    return false;
}

void FileCache::keep_up(net::io_context& loop)
{
    auto report = [](std::exception_ptr e) { report_task_exception("Cache upkeep", e); };
    net::posix::stream_descriptor waiter(loop);
    boost::system::error_code refused;
    if (UniqueFd news = watch_->open_news()) {
        waiter.assign(news.get(), refused);
        if (!refused)
            news.release();
    }
    if (waiter.is_open()) {
        net::co_spawn(
            loop,
            [this, waiter = std::move(waiter)]() mutable -> net::awaitable<void> {
                for (;;) {
                    auto [ec] = co_await waiter.async_wait(net::posix::stream_descriptor::wait_read,
                                                           use_nothrow);
                    // A wait that fails leaves the changes to the requests, which take them
                    // before they count on the cache, as ever.
                    if (ec)
                        co_return;
                    if (watch_->has_news_when_woken())
                        take_changes();
                }
            },
            report);
    }
    if (limits_.files == 0)
        return;
    net::co_spawn(
        loop,
        [this]() -> net::awaitable<void> {
            net::steady_timer timer(co_await net::this_coro::executor);
            for (;;) {
                timer.expires_after(TICK);
                auto [ec] = co_await timer.async_wait(use_nothrow);
                if (ec)
                    co_return;
                close_unused();
            }
        },
        report);
}

void FileCache::close_unused()
{
    ++tick_;
    if (files_ == 0)
        return;
    std::vector<std::string> unused;
    for (const auto& [key, entry] : entries_) {
        if (std::holds_alternative<OpenFile>(entry.answer) && tick_ - entry.used_at >= UNUSED_TICKS)
            unused.push_back(key);
    }
    for (const auto& key : unused)
        drop(key);
}

void FileCache::take_changes_if_any()
{
    if (watch_->has_news())
        take_changes();
}

void FileCache::take_changes()
{
    changes_.clear();
    if (!watch_->drain(changes_)) {
        drop_all();
        return;
    }
    std::vector<std::string> touched;
    for (auto& change : changes_) {
        if (auto it = watches_.find(change.wd); it != watches_.end()) {
            for (const auto& dependent : it->second.dependents) {
                if (change.name.empty() || dependent.entry.empty() ||
                    dependent.entry == change.name)
                    touched.push_back(dependent.key);
            }
        }
        record(std::move(change));
    }
    for (const auto& key : touched)
        drop(key);
}

void FileCache::record(ChangeWatch::Change change)
{
    history_.push_back(std::move(change));
    if (history_.size() > MAX_HISTORY) {
        history_.pop_front();
        ++history_start_;
    }
}

bool FileCache::changed_since(std::uint64_t since, const Watched& watched) const
{
    if (since < history_start_)
        return true;
    for (auto it = history_.begin() + static_cast<std::ptrdiff_t>(since - history_start_);
         it != history_.end(); ++it) {
        for (const auto& link : watched.links) {
            if (link.wd == it->wd &&
                (it->name.empty() || link.entry.empty() || link.entry == it->name))
                return true;
        }
    }
    return false;
}

void FileCache::drop(const std::string& key)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    std::vector<int> wds = std::move(it->second.wds);
    count(it->second.answer, false);
    entries_.erase(it);
    for (int wd : wds) {
        auto w = watches_.find(wd);
        if (w == watches_.end())
            continue;
        std::erase_if(w->second.dependents, [&](const Dependent& d) { return d.key == key; });
        forget_unused(wd);
    }
}

void FileCache::drop_all()
{
    for (const auto& [wd, w] : watches_)
        watch_->unwatch(wd);
    watches_.clear();
    entries_.clear();
    files_ = 0;
    missing_ = 0;
    listing_bytes_ = 0;
    order_.clear();
    missing_order_.clear();
    // Whatever was read meanwhile on the pool cannot be vouched for.
    history_start_ += history_.size() + 1;
    history_.clear();
}

void FileCache::forget_unused(int wd)
{
    auto it = watches_.find(wd);
    if (it != watches_.end()) {
        if (!it->second.dependents.empty())
            return;
        watches_.erase(it);
    }
    // A listing being read on the pool may have been given the same watch: it must not count
    // on it now.
    watch_->unwatch(wd);
    record({wd, ""});
}

namespace {

thread_local std::unique_ptr<FileCache> THREAD_CACHE;
thread_local std::unique_ptr<FileCache> THREAD_LISTINGS;

} // namespace

void open_thread_listing_cache(FileCache::Limits limits)
{
    if (limits.listing_bytes == 0)
        return;
    limits.files = 0;
    limits.missing = 0;
    if (auto watch = ChangeWatch::open())
        THREAD_LISTINGS = std::make_unique<FileCache>(std::move(watch), limits);
}

FileCache* thread_listing_cache()
{
    return THREAD_LISTINGS.get();
}

void open_thread_file_cache(FileCache::Limits limits)
{
    if (limits.files == 0 || !kernel_features().has_cached_lookups)
        return;
    if (auto watch = ChangeWatch::open())
        THREAD_CACHE = std::make_unique<FileCache>(std::move(watch), limits);
}

FileCache* thread_file_cache()
{
    return THREAD_CACHE.get();
}

void keep_thread_caches(net::io_context& loop)
{
    for (FileCache* cache : {THREAD_CACHE.get(), THREAD_LISTINGS.get()}) {
        if (cache)
            cache->keep_up(loop);
    }
}
