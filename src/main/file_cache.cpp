#include "main/file_cache.hpp"

#include "base/kernel_features.hpp"

#include <algorithm>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_FILES = 1024;
constexpr std::size_t MAX_WATCHES = 8192;

// Whether `path` leads to the file `device`/`inode` without a symbolic link, from what the kernel
// holds in memory.
bool is_reached_without_links(const std::string& path, dev_t device, ino_t inode)
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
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
// exactly its prefixes.
bool is_plain(std::string_view path)
{
    auto parts = components(path);
    return std::none_of(parts.begin(), parts.end(), [](std::string_view part) {
        return part.empty() || part == "." || part == "..";
    });
}

} // namespace

FileCache::Limits FileCache::default_limits(std::size_t threads)
{
    rlimit limit{};
    std::size_t files = MAX_FILES;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        files =
            std::min<std::size_t>(files, limit.rlim_cur / 8 / std::max<std::size_t>(threads, 1));
    return {files, MAX_WATCHES};
}

FileCache::FileCache(std::unique_ptr<ChangeWatch> watch, Limits limits)
    : watch_(std::move(watch)), limits_(limits)
{
}

FileCache::~FileCache() = default;

std::optional<CachedFile> FileCache::find(const std::string& path)
{
    // A path that is not here is looked up anyway: only a remembered one needs the news first.
    if (!entries_.contains(path))
        return std::nullopt;
    if (watch_->has_news()) {
        take_changes();
        if (!entries_.contains(path))
            return std::nullopt;
    }
    return entries_.find(path)->second.file;
}

std::optional<FileCache::Watched> FileCache::watch(const std::string& path)
{
    if (limits_.files == 0 || !is_plain(path))
        return std::nullopt;
    Watched watched;
    auto add = [&](const std::string& at, bool is_directory) {
        const char* name = at.empty() ? "." : at.c_str();
        auto wd = is_directory ? watch_->watch_directory(name) : watch_->watch_file(name);
        if (!wd)
            return false;
        watches_.try_emplace(*wd);
        watched.wds.push_back(*wd);
        // A directory on a file system that does not report every change could change under
        // the path unseen, even when the file itself lives elsewhere.
        struct statfs fs {};
        if (is_directory && !is_reliable(::statfs(name, &fs), fs))
            return false;
        return watches_.size() <= limits_.watches;
    };
    bool is_watched = add("", true);
    for (std::size_t slash = path.find('/'); is_watched && slash != std::string::npos;
         slash = path.find('/', slash + 1))
        is_watched = add(path.substr(0, slash), true);
    is_watched = is_watched && add(path, false);
    if (!is_watched) {
        forget(watched);
        return std::nullopt;
    }
    return watched;
}

void FileCache::remember(const std::string& path, Watched watched, CachedFile file, dev_t device,
                         ino_t inode)
{
    struct statfs fs {};
    if (!is_reached_without_links(path, device, inode) ||
        !is_reliable(::fstatfs(file.fd->get(), &fs), fs)) {
        forget(watched);
        return;
    }
    drop(path);
    while (entries_.size() >= limits_.files && !order_.empty()) {
        std::string oldest = std::move(order_.front());
        order_.pop_front();
        drop(oldest);
    }
    // The serving directory's watch vouches for the first component, and so on; the file's own
    // watch for all of it.
    auto parts = components(path);
    for (std::size_t i = 0; i < watched.wds.size(); ++i) {
        std::string entry = i < parts.size() ? std::string(parts[i]) : std::string();
        watches_[watched.wds[i]].dependents.push_back({path, std::move(entry)});
    }
    entries_.emplace(path, Entry{std::move(file), std::move(watched.wds)});
    if (order_.size() >= 2 * limits_.files) {
        std::erase_if(order_, [this](const std::string& p) { return !entries_.contains(p); });
    }
    order_.push_back(path);
}

void FileCache::forget(const Watched& watched)
{
    for (int wd : watched.wds)
        forget_unused(wd);
}

void FileCache::take_changes()
{
    changes_.clear();
    if (!watch_->drain(changes_)) {
        drop_all();
        return;
    }
    std::vector<std::string> touched;
    for (const auto& change : changes_) {
        auto it = watches_.find(change.wd);
        if (it == watches_.end())
            continue;
        for (const auto& dependent : it->second.dependents) {
            if (change.name.empty() || dependent.entry.empty() || dependent.entry == change.name)
                touched.push_back(dependent.path);
        }
    }
    for (const auto& path : touched)
        drop(path);
}

void FileCache::drop(const std::string& path)
{
    auto it = entries_.find(path);
    if (it == entries_.end())
        return;
    std::vector<int> wds = std::move(it->second.wds);
    entries_.erase(it);
    for (int wd : wds) {
        auto w = watches_.find(wd);
        if (w == watches_.end())
            continue;
        std::erase_if(w->second.dependents, [&](const Dependent& d) { return d.path == path; });
        forget_unused(wd);
    }
}

void FileCache::drop_all()
{
    for (const auto& [wd, w] : watches_)
        watch_->unwatch(wd);
    watches_.clear();
    entries_.clear();
    order_.clear();
}

void FileCache::forget_unused(int wd)
{
    auto it = watches_.find(wd);
    if (it == watches_.end() || !it->second.dependents.empty())
        return;
    watch_->unwatch(wd);
    watches_.erase(it);
}

namespace {

thread_local std::unique_ptr<FileCache> THREAD_CACHE;

} // namespace

void open_thread_file_cache(FileCache::Limits limits)
{
    if (!kernel_features().has_cached_lookups)
        return;
    if (auto watch = ChangeWatch::open())
        THREAD_CACHE = std::make_unique<FileCache>(std::move(watch), limits);
}

FileCache* thread_file_cache()
{
    return THREAD_CACHE.get();
}
