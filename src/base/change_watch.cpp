#include "base/change_watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

constexpr std::uint32_t DIRECTORY_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A write or truncation through any name of the file, a change of its mode or link count.
constexpr std::uint32_t FILE_EVENTS = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Room for many events per read; a longer queue takes more reads.
constexpr std::size_t EVENT_BUFFER = 16384;

error_code last_error()
{
    return {errno, boost::system::system_category()};
}

boost::system::result<int> add_watch(int inotify, const char* path, std::uint32_t mask)
{
    // Watching what is watched already (every look-up watches the serving directory again)
    // replaces the watch's mask unless it is added to: the kernel clears the mask before it sets
    // the new one, and an event that comes in between, on another CPU, is lost. Every watch of a
    // file or directory asks for the same events, so adding them changes nothing else.
    int wd = ::inotify_add_watch(inotify, path, mask | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (wd < 0)
        return last_error();
    return wd;
}

// Each worker thread answers from caches of its own, whose looks it makes itself: its own count
// orders them against its requests, and no other thread ever writes it.
thread_local std::uint64_t moments = 0;

// An epoll descriptor that reports events queued on `inotify` and changes of the mount table
// read through `mounts`; invalid when the kernel refuses one.
UniqueFd open_poller(int inotify, int mounts)
{
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.fd = inotify;
    epoll_event mount{};
    mount.events = EPOLLPRI;
    mount.data.fd = mounts;
    if (!poller || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, inotify, &in) != 0 ||
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, mounts, &mount) != 0)
        return {};
    return poller;
}

// The mount table reports a mount or unmount anywhere in this namespace to each reader as a
// priority event, until that reader is told.
UniqueFd open_mount_table()
{
    return UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
}

} // namespace

std::uint64_t take_moment()
{
    return ++moments;
}

ChangeWatch::ChangeWatch(UniqueFd poller, UniqueFd inotify, UniqueFd mounts)
    : poller_(std::move(poller)), inotify_(std::move(inotify)), mounts_(std::move(mounts))
{
}

std::unique_ptr<ChangeWatch> ChangeWatch::open()
{
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd mounts = open_mount_table();
    if (!inotify || !mounts)
        return nullptr;
    UniqueFd poller = open_poller(inotify.get(), mounts.get());
    if (!poller)
        return nullptr;
    return std::unique_ptr<ChangeWatch>(
        new ChangeWatch(std::move(poller), std::move(inotify), std::move(mounts)));
}

UniqueFd ChangeWatch::open_news()
{
    if (!news_mounts_)
        news_mounts_ = open_mount_table();
    if (!news_mounts_)
        return {};
    return open_poller(inotify_.get(), news_mounts_.get());
}

boost::system::result<int> ChangeWatch::watch_directory(const char* path)
{
    return add_watch(inotify_.get(), path, DIRECTORY_EVENTS | IN_ONLYDIR);
}

boost::system::result<int> ChangeWatch::watch_file(const char* path)
{
    return add_watch(inotify_.get(), path, FILE_EVENTS);
}

void ChangeWatch::unwatch(int wd)
{
    ::inotify_rm_watch(inotify_.get(), wd);
}

bool ChangeWatch::has_news()
{
    looked_at_ = take_moment();
    epoll_event events[2];
    int n;
    do
        n = ::epoll_wait(poller_.get(), events, 2, 0);
    while (n < 0 && errno == EINTR);
    // The mount table's mark goes down once it has been reported: keep it for drain().
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == mounts_.get())
            is_mount_table_changed_ = true;
    }
    // A failure to look is news too: whoever asks then drops what it holds.
    if (n < 0)
        is_mount_table_changed_ = true;
    return n != 0;
}

bool ChangeWatch::has_news_when_woken()
{
    looked_at_ = take_moment();
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}}};
    int n;
    do
        n = ::poll(fds.data(), fds.size(), 0);
    while (n < 0 && errno == EINTR);
    // As in has_news().
    if (fds[1].revents != 0 || n < 0)
        is_mount_table_changed_ = true;
    return n != 0;
}

bool ChangeWatch::drain(std::vector<Change>& changes)
{
    bool is_whole = !is_mount_table_changed_;
    is_mount_table_changed_ = false;
    alignas(inotify_event) std::array<char, EVENT_BUFFER> buf;
    for (;;) {
        ssize_t got = ::read(inotify_.get(), buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0 && errno != EAGAIN)
                is_whole = false;
            break;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf.data() + at);
            at += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                is_whole = false;
                continue;
            }
            changes.push_back({event->wd, std::string(event->len ? event->name : "")});
        }
    }
    return is_whole;
}
