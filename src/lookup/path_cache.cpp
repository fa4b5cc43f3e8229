#include "lookup/path_cache.hpp"

#include "base/file_access.hpp"
#include "base/openat2.hpp"
#include "base/runtime.hpp"
#include "logger/log_msg.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {

// A file that no request found for this many ticks of this length is closed, so that it keeps
// its file system from being unmounted (which no change report tells of while it is refused) for
// two seconds at most after its last request, while one asked for every second or so stays open.
constexpr auto TICK = std::chrono::seconds(1);
constexpr std::uint32_t UNUSED_TICKS = 2;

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
    for (auto part : path_components(path)) {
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

} // namespace

PathCache::PathCache(std::unique_ptr<ChangeWatch> watch, CacheLimits limits)
    : limits_(limits), ledger_(std::move(watch), limits.watches, *this)
{
}

PathCache::~PathCache() = default;

std::optional<CachedPath> PathCache::find(const std::string& path, std::uint64_t arrived)
{
    Entry* entry = ledger_.find_fresh(entries_, path, arrived);
    if (!entry)
        return std::nullopt;
    entry->used_at = tick_;
    return entry->answer;
}

bool PathCache::needs_look(const std::string& path, std::uint64_t arrived) const
{
    return ledger_.needs_look(arrived) && entries_.contains(path);
}

std::optional<WatchSet> PathCache::watch(const std::string& path)
{
    if (limits_.files == 0 || !is_plain_path(path))
        return std::nullopt;
    return ledger_.watch_path(path, false);
}

void PathCache::remember_file(const std::string& path, WatchSet watched, OpenFile file)
{
    struct statfs fs {};
    if (!is_reached_without_links(path, file.status.device, file.status.inode, true) ||
        !is_reliable(::fstatfs(file.fd->get(), &fs), fs))
        return;
    add(path, std::move(watched), std::move(file));
}

void PathCache::note_missing(const std::string& path)
{
    if (limits_.missing == 0 || !is_plain_path(path))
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
    WatchSet watched = ledger_.taker().new_set();
    // Found missing again once the way is watched, the name stays missing until an event says
    // otherwise.
    if (!ledger_.taker().watch_way(way, watched) || first_missing(path) != missing)
        return;
    add(path, std::move(watched), CachedMissing{});
}

void PathCache::count(const CachedPath& answer, bool is_added)
{
    std::size_t& figure = std::holds_alternative<OpenFile>(answer) ? files_ : missing_;
    figure = is_added ? figure + 1 : figure - 1;
}

void PathCache::add(const std::string& key, WatchSet watched, CachedPath answer)
{
    const bool is_missing = std::holds_alternative<CachedMissing>(answer);
    {
        // The new answer may rely on the same watches as the one it replaces: it takes them on
        // before the old one gives them up, at the end of this block.
        WatchSet replaced;
        if (auto old = entries_.find(key); old != entries_.end()) {
            count(old->second.answer, false);
            replaced = std::move(old->second.watched);
            entries_.erase(old);
        }
        ledger_.keep(watched, key);
        count(answer, true);
        entries_.emplace(key, Entry{std::move(answer), std::move(watched), tick_});
    }

    auto& order = is_missing ? missing_order_ : order_;
    if (order.size() >= 2 * entries_.size() + 64)
        std::erase_if(order, [this](const std::string& k) { return !entries_.contains(k); });
    order.push_back(key);
    make_room();
}

void PathCache::make_room()
{
    auto is_over = [this] {
        return files_ > limits_.files || missing_ > limits_.missing || ledger_.is_over_bound();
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

bool PathCache::drop_oldest(std::deque<std::string>& order, bool is_missing)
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

void PathCache::keep_up(net::io_context& loop)
{
    ledger_.keep_up(loop);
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
        [](std::exception_ptr e) { report_task_exception("Cache upkeep", e); });
}

void PathCache::close_unused()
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

void PathCache::drop(const std::string& key)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    count(it->second.answer, false);
    entries_.erase(it);
}

void PathCache::drop_all()
{
    entries_.clear();
    files_ = 0;
    missing_ = 0;
    order_.clear();
    missing_order_.clear();
}
