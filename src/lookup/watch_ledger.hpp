#pragma once

#include "base/change_watch.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/statfs.h>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace net = boost::asio;

class WatchLedger;

// A watch and the entry of the watched directory that an answer goes through; an empty entry for
// a watch whose every event concerns the answer (the file itself, the listed directory, a listed
// file).
struct WatchLink {
    int wd;
    std::string entry;
};

// The watches taken for one answer, owned. Dropped, it gives them back to its ledger, which gives
// up each one that nothing remembered counts on; kept by an entry (WatchLedger::keep), it vouches
// for that entry, and gives them back when the entry goes. Only the thread that owns the ledger
// gives watches back: a set filled on the blocking pool is carried back to that thread in the
// pool's answer, and one dropped on the way (the pool's work failed) leaves its watches with the
// kernel, since one of them may be the same watch as one that a remembered answer counts on.
class WatchSet {
public:
    WatchSet() = default;
    WatchSet(WatchSet&& other) noexcept;
    WatchSet& operator=(WatchSet&& other) noexcept;
    ~WatchSet();

    const std::vector<WatchLink>& links() const { return links_; }

private:
    friend class WatchLedger;
    friend class WatchTaker;
    WatchSet(WatchLedger* ledger, std::thread::id owner) : ledger_(ledger), owner_(owner) {}
    void give_back();

    WatchLedger* ledger_ = nullptr;
    std::thread::id owner_;
    std::vector<WatchLink> links_;
    // The key of the entry that keeps it, once kept.
    std::optional<std::string> kept_for_;
};

// Takes watches for a ledger, on its thread or on the blocking pool: it touches only the kernel's
// watch, which it shares with the ledger (a read on the pool may outlive the thread), and what it
// takes goes into sets that only the ledger's thread gives back. Each call is false when a watch
// is refused or a directory's file system does not report every change; what the set holds then
// must not be counted on.
class WatchTaker {
public:
    WatchTaker(std::shared_ptr<ChangeWatch> watch, WatchLedger* ledger)
        : watch_(std::move(watch)), ledger_(ledger), owner_(std::this_thread::get_id())
    {
    }

    // An empty set of the ledger's.
    WatchSet new_set() const { return WatchSet(ledger_, owner_); }

    // `at` as a directory or a file, for the events of its `entry` (all when empty).
    bool watch(const std::string& at, std::string_view entry, bool is_directory,
               WatchSet& into) const;

    // The serving directory and each directory below it on the way to `path`, each with the entry
    // that `path` goes through.
    bool watch_way(const std::string& path, WatchSet& into) const;

    // watch_way(), and then `path` itself as a directory or a file, with an empty entry.
    bool watch_path(const std::string& path, bool is_directory, WatchSet& into) const;

private:
    std::shared_ptr<ChangeWatch> watch_;
    WatchLedger* ledger_;
    std::thread::id owner_;
};

// What keeps the answers that a ledger's watches vouch for: told which ones a change touched.
class WatchKeeper {
public:
    virtual void drop(const std::string& key) = 0;
    // The watch cannot say what changed: everything goes.
    virtual void drop_all() = 0;

protected:
    ~WatchKeeper() = default;
};

// The watches under one cache of a worker thread: which remembered keys each vouches for and
// through which entry, the changes reported for them, and the bound on their number. A change
// reported drops what it touches from the keeper before the next answer is looked up (see
// change_watch.hpp for why a look right before is enough), and is kept a while for the reads on
// the pool that began before it (changed_since).
class WatchLedger {
public:
    WatchLedger(std::unique_ptr<ChangeWatch> watch, std::size_t max_watches, WatchKeeper& keeper);
    WatchLedger(const WatchLedger&) = delete;
    WatchLedger& operator=(const WatchLedger&) = delete;
    ~WatchLedger();

    const WatchTaker& taker() const { return taker_; }

    // The watches of taker().watch_path(), for the look-up made next; nothing when a watch is
    // refused or they would be more than the bound.
    std::optional<WatchSet> watch_path(const std::string& path, bool is_directory);

    // Has `set` vouch for the answer remembered as `key`, until the set is dropped with it.
    void keep(WatchSet& set, const std::string& key);

    // Whether a request that `arrived` (take_moment()) needs a look for news: none was made since.
    bool needs_look(std::uint64_t arrived) const { return !watch_->has_looked_since(arrived); }

    // Takes the changes reported, unless a look made since the request `arrived` took them.
    void catch_up(std::uint64_t arrived)
    {
        if (needs_look(arrived))
            take_changes_if_any();
    }

    void take_changes_if_any();

    // The entry of `entries` remembered for `key`, after the changes reported are taken as
    // catch_up(arrived) does; nothing when there is none. A key that is not there is looked up
    // anyway: only a remembered one needs the news first.
    template <class Entries>
    typename Entries::mapped_type* find_fresh(Entries& entries, const std::string& key,
                                              std::uint64_t arrived)
    {
        if (!entries.contains(key))
            return nullptr;
        catch_up(arrived);
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }

    // Where the changes taken from now on begin, for a read about to start on the pool.
    std::uint64_t history_end() const { return history_start_ + history_.size(); }

    // Whether a change taken since `since` (history_end()), or a watch given up since, touches
    // what `set` watches; true when the changes kept no longer reach back so far.
    bool changed_since(std::uint64_t since, const WatchSet& set) const;

    std::size_t watches() const { return watches_.size(); }
    bool is_over_bound() const { return watches_.size() > max_watches_; }

    // Has `loop`, which the owning thread runs, take the changes as they are reported, for as
    // long as it runs: nothing changed, deleted or unmounted stays remembered until the next
    // request for it. Taking changes early never loosens the exactness: a request that counts on
    // a look arrived before it.
    void keep_up(net::io_context& loop);

private:
    friend class WatchSet;
    // A remembered key that a watch vouches for, and the entry of the watched directory that the
    // answer goes through (empty: every event on the watch).
    struct Dependent {
        std::string key;
        std::string entry;
    };

    void give_back(const WatchSet& set);
    void take_changes();
    void record(ChangeWatch::Change change);
    void forget_unused(int wd);

    std::shared_ptr<ChangeWatch> watch_;
    WatchTaker taker_;
    std::size_t max_watches_;
    WatchKeeper& keeper_;
    std::unordered_map<int, std::vector<Dependent>> watches_;
    std::vector<ChangeWatch::Change> changes_;
    // The latest changes taken and watches given up, for the reads meanwhile on the pool:
    // numbered from `history_start_`; older ones are lost.
    std::deque<ChangeWatch::Change> history_;
    std::uint64_t history_start_ = 0;
};

// Whether every component of `path` is a plain name, so that the directories above what it names
// are exactly its prefixes, and they are few enough to watch on a worker thread.
bool is_plain_path(std::string_view path);

// The components of `path`, a plain one.
std::vector<std::string_view> path_components(std::string_view path);

// Whether the file system that statfs(2) or fstatfs(2) described in `fs` (after returning `rc`)
// reports every change.
bool is_reliable(int rc, const struct statfs& fs);

// Whether `path` leads to the file `device`/`inode` without a symbolic link; from what the
// kernel holds in memory when `cached_only`, else it may wait on the disk.
bool is_reached_without_links(const std::string& path, dev_t device, ino_t inode, bool cached_only);
