#pragma once

#include "base/fd.hpp"
#include "base/file_system_types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

// Changes to watched files and directories, and to the mount table, made by any process. The
// kernel queues an inotify event, and marks the mount table changed, inside the system call
// that makes the change, before that call returns: a look right before a lookup sees every
// change that completed before the request came. Needs inotify (Linux 2.6.13) and epoll; a
// kernel or sandbox that refuses them leaves the server without the caches that rely on this.
//
// It sees only what the local kernel does. A network file system or FUSE reports nothing of
// changes made elsewhere, and an overlay nothing of changes made to its layers directly: see
// has_reliable_events().
class ChangeWatch {
public:
    // What one event touched: watch `wd`, and its entry `name`, or the watched file or directory
    // itself when `name` is empty.
    struct Change {
        int wd;
        std::string name;
    };

    // Nothing when the kernel refuses a descriptor.
    static std::unique_ptr<ChangeWatch> open();

    // Watches the directory or file at `path`, not following a symbolic link at its end.
    // Watching the same object again gives the same watch.
    boost::system::result<int> watch_directory(const char* path);
    boost::system::result<int> watch_file(const char* path);
    void unwatch(int wd);

    // Whether anything happened since the last look, in one system call.
    bool has_news();

    // As has_news(), for a look woken by the descriptor of open_news(): that wake may come before
    // the kernel marks the change in has_news()'s ready list, so this asks the event queue and
    // the mount table themselves, at the cost of a little more time.
    bool has_news_when_woken();

    // Whether a look began after `moment` (from take_moment()).
    bool has_looked_since(std::uint64_t moment) const { return looked_at_ > moment; }

    // Everything that happened since the last drain, into `changes`; call it when has_news()
    // says so. False when the watch cannot say what (its queue overflowed, the mount table
    // changed): everything must be taken as changed.
    bool drain(std::vector<Change>& changes);

    // A descriptor for an event loop to own and wait on: it turns readable when an event is
    // queued or the mount table changes, so that the news is taken when it comes rather than with
    // the next request. The mount table marks a change once for each of its readers, and this
    // descriptor has a reader of its own: the loop's looks at it take nothing from has_news().
    // One for each watch; invalid when the kernel refuses one.
    UniqueFd open_news();

private:
    ChangeWatch(UniqueFd poller, UniqueFd inotify, UniqueFd mounts);

    UniqueFd poller_;
    UniqueFd inotify_;
    UniqueFd mounts_;
    // The mount table as read for the descriptor of open_news().
    UniqueFd news_mounts_;
    bool is_mount_table_changed_ = false;
    std::uint64_t looked_at_ = 0;
};

// A number for this moment, greater than every one taken before on the calling thread. A look
// that began after a request was received saw every change completed before the request was
// sent: a request may count on a look made for another one since its own arrival, by the same
// thread (a cache and the requests it answers stay on one worker thread).
std::uint64_t take_moment();
