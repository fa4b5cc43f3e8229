#include "lookup/watch_ledger.hpp"

#include "base/file_access.hpp"
#include "base/file_system_types.hpp"
#include "base/openat2.hpp"
#include "base/runtime.hpp"
#include "logger/log_msg.hpp"

#include <algorithm>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace {

// Components of the deepest path remembered. Remembering a path watches, and reads the file
// system type of, every directory on the way, on the worker thread that looked it up: a deeper
// one is looked up each time, on the pool when the kernel's memory does not hold it.
constexpr std::size_t MAX_CACHED_DEPTH = 32;
// Changes kept for reads on the pool; a read that takes longer than this many changes is not
// remembered.
constexpr std::size_t MAX_HISTORY = 1024;

} // namespace

std::vector<std::string_view> path_components(std::string_view path)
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

bool is_plain_path(std::string_view path)
{
    auto parts = path_components(path);
    return parts.size() <= MAX_CACHED_DEPTH &&
           std::none_of(parts.begin(), parts.end(), [](std::string_view part) {
               return part.empty() || part == "." || part == "..";
           });
}

bool is_reliable(int rc, const struct statfs& fs)
{
    return rc == 0 && has_reliable_events(static_cast<std::uint64_t>(fs.f_type));
}

bool is_reached_without_links(const std::string& path, dev_t device, ino_t inode, bool cached_only)
{
    const char* name = path.empty() ? "." : path.c_str();
    UniqueFd fd = open_resolved(AT_FDCWD, name, O_PATH,
                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                                    (cached_only ? RESOLVE_CACHED : 0));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

WatchSet::WatchSet(WatchSet&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), owner_(other.owner_),
      links_(std::move(other.links_)), kept_for_(std::move(other.kept_for_))
{
    other.links_.clear();
    other.kept_for_.reset();
}

WatchSet& WatchSet::operator=(WatchSet&& other) noexcept
{
    if (this != &other) {
        give_back();
        ledger_ = std::exchange(other.ledger_, nullptr);
        owner_ = other.owner_;
        links_ = std::move(other.links_);
        kept_for_ = std::move(other.kept_for_);
        other.links_.clear();
        other.kept_for_.reset();
    }
    return *this;
}

WatchSet::~WatchSet()
{
    give_back();
}

void WatchSet::give_back()
{
    if (ledger_ && !links_.empty() && owner_ == std::this_thread::get_id())
        ledger_->give_back(*this);
    links_.clear();
    kept_for_.reset();
}

bool WatchTaker::watch(const std::string& at, std::string_view entry, bool is_directory,
                       WatchSet& into) const
{
    const char* name = at.empty() ? "." : at.c_str();
    auto wd = is_directory ? watch_->watch_directory(name) : watch_->watch_file(name);
    if (!wd)
        return false;
    into.links_.push_back({*wd, std::string(entry)});
    // A directory on a file system that does not report every change could change under the
    // path unseen, even when what it leads to lives elsewhere.
    struct statfs fs {};
    return !is_directory || is_reliable(::statfs(name, &fs), fs);
}

bool WatchTaker::watch_way(const std::string& path, WatchSet& into) const
{
    if (path.empty())
        return true;
    std::size_t end = 0;
    for (auto part : path_components(path)) {
        if (!watch(path.substr(0, end == 0 ? 0 : end - 1), part, true, into))
            return false;
        end += part.size() + 1;
    }
    return true;
}

bool WatchTaker::watch_path(const std::string& path, bool is_directory, WatchSet& into) const
{
    return watch_way(path, into) && watch(path, "", is_directory, into);
}

WatchLedger::WatchLedger(std::unique_ptr<ChangeWatch> watch, std::size_t max_watches,
                         WatchKeeper& keeper)
    : watch_(std::move(watch)), taker_(watch_, this), max_watches_(max_watches), keeper_(keeper)
{
}

WatchLedger::~WatchLedger() = default;

std::optional<WatchSet> WatchLedger::watch_path(const std::string& path, bool is_directory)
{
    WatchSet set = taker_.new_set();
    const bool is_watched = taker_.watch_path(path, is_directory, set);
    std::size_t added = 0;
    for (const auto& link : set.links_)
        added += watches_.contains(link.wd) ? 0 : 1;
    if (!is_watched || watches_.size() + added > max_watches_)
        return std::nullopt;
    return set;
}

void WatchLedger::keep(WatchSet& set, const std::string& key)
{
    for (const auto& link : set.links_)
        watches_[link.wd].push_back({key, link.entry});
    set.kept_for_ = key;
}

void WatchLedger::give_back(const WatchSet& set)
{
    for (const auto& link : set.links_) {
        if (set.kept_for_) {
            auto it = watches_.find(link.wd);
            if (it == watches_.end())
                continue;
            // One dependent for each time the set was kept on this watch: a new answer for the
            // same key may have taken on the same one before this set went.
            auto& dependents = it->second;
            auto dependent =
                std::find_if(dependents.begin(), dependents.end(), [&](const Dependent& d) {
                    return d.key == *set.kept_for_ && d.entry == link.entry;
                });
            if (dependent != dependents.end())
                dependents.erase(dependent);
        }
        forget_unused(link.wd);
    }
}

void WatchLedger::forget_unused(int wd)
{
    auto it = watches_.find(wd);
    if (it != watches_.end()) {
        if (!it->second.empty())
            return;
        watches_.erase(it);
    }
    // A read on the pool may have been given the same watch: it must not count on it now.
    watch_->unwatch(wd);
    record({wd, ""});
}

void WatchLedger::take_changes_if_any()
{
    if (watch_->has_news())
        take_changes();
}

void WatchLedger::take_changes()
{
    changes_.clear();
    if (!watch_->drain(changes_)) {
        keeper_.drop_all();
        // Whatever was read meanwhile on the pool cannot be vouched for.
        history_start_ += history_.size() + 1;
        history_.clear();
        return;
    }
    std::vector<std::string> touched;
    for (auto& change : changes_) {
        if (auto it = watches_.find(change.wd); it != watches_.end()) {
            for (const auto& dependent : it->second) {
                if (change.name.empty() || dependent.entry.empty() ||
                    dependent.entry == change.name)
                    touched.push_back(dependent.key);
            }
        }
        record(std::move(change));
    }
    for (const auto& key : touched)
        keeper_.drop(key);
}

void WatchLedger::record(ChangeWatch::Change change)
{
    history_.push_back(std::move(change));
    if (history_.size() > MAX_HISTORY) {
        history_.pop_front();
        ++history_start_;
    }
}

bool WatchLedger::changed_since(std::uint64_t since, const WatchSet& set) const
{
    if (since < history_start_)
        return true;
    for (auto it = history_.begin() + static_cast<std::ptrdiff_t>(since - history_start_);
         it != history_.end(); ++it) {
        for (const auto& link : set.links_) {
            if (link.wd == it->wd &&
                (it->name.empty() || link.entry.empty() || link.entry == it->name))
                return true;
        }
    }
    return false;
}

void WatchLedger::keep_up(net::io_context& loop)
{
    net::posix::stream_descriptor waiter(loop);
    boost::system::error_code refused;
    if (UniqueFd news = watch_->open_news()) {
        waiter.assign(news.get(), refused);
        if (!refused)
            news.release();
    }
    if (!waiter.is_open())
        return;
    net::co_spawn(
        loop,
        [this, waiter = std::move(waiter)]() mutable -> net::awaitable<void> {
            for (;;) {
                auto [ec] = co_await waiter.async_wait(net::posix::stream_descriptor::wait_read,
                                                       use_nothrow);
                // A wait that fails leaves the changes to the requests, which take them before
                // they count on the cache, as ever.
                if (ec)
                    co_return;
                if (watch_->has_news_when_woken())
                    take_changes();
            }
        },
        [](std::exception_ptr e) { report_task_exception("Cache upkeep", e); });
}
