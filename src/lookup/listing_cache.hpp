#pragma once

#include "html/html.hpp"
#include "lookup/cache_limits.hpp"
#include "lookup/rows_digest.hpp"
#include "lookup/watch_ledger.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// A listing page as it goes out, plain or gzip-compressed: the page of the rows beside it, for the
// request path it shows and one show_html flag.
struct ListingPage {
    std::string path;
    std::shared_ptr<const std::string> bytes;
};

// Where a listing keeps its page for `show_html`, plain or compressed.
constexpr std::size_t page_slot(bool is_gzip, bool show_html)
{
    return (is_gzip ? 2 : 0) + (show_html ? 1 : 0);
}

// A directory's listing rows, encoded as the page carries them.
struct CachedListing {
    std::shared_ptr<const std::string> rows_json;
    // Whether an entry is named index.html: then a request with show_html is not the listing's.
    bool has_index = false;
    // What the listing's tag is made from.
    RowsDigest digest;
    // The page plain and compressed, for show_html false and true (page_slot), each for the last
    // path it was made for (a directory is mostly asked for by one spelling): made once, not per
    // request.
    std::array<ListingPage, 4> pages{};
};

// A listing read on the blocking pool with watches placed first, to be remembered afterwards by
// the worker thread that asked for it (ListingCache::remember).
struct ListingScan {
    boost::system::result<std::vector<DirectoryFile>> rows;
    // What the scan watched; given back on the worker when the listing is not remembered.
    WatchSet watched;
    bool may_remember = false;
};

// What a worker thread hands the blocking pool so that a listing can be read there under watches
// of the thread's cache (ListingCache::begin_read).
class ListingWatch {
public:
    ListingWatch(WatchTaker taker, std::size_t max_watches, std::uint64_t since)
        : taker_(std::move(taker)), max_watches_(max_watches), since_(since)
    {
    }

    // On any thread: the rows of the directory `key` ("" for the serving directory), read after
    // the serving directory, every directory on the way and the directory itself are watched,
    // and with each entry that is not a directory watched before its status is read.
    ListingScan scan(const std::string& key) const;

    std::uint64_t since() const { return since_; }

private:
    WatchTaker taker_;
    std::size_t max_watches_;
    std::uint64_t since_;
};

// The directory listings a worker thread has read, kept with watches on the directory, every
// directory above it and every file it lists, exact in the way of PathCache. A listing whose
// directory is reached through a symbolic link, lists more files than the bound on watches, or
// lies on a file system without reliable events is read each time.
class ListingCache final : private WatchKeeper {
public:
    // Of `limits`, only `watches` and `listing_bytes` are used.
    ListingCache(std::unique_ptr<ChangeWatch> watch, CacheLimits limits);
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;
    ~ListingCache();

    // The listing of directory `key` ("" for the serving directory), if remembered and unchanged
    // (the news taken as PathCache::find does).
    std::optional<CachedListing> find(const std::string& key, std::uint64_t arrived);

    // For a listing about to be read on the blocking pool; nothing when `key` cannot be
    // remembered.
    std::optional<ListingWatch> begin_read(const std::string& key);

    // Remembers the listing of `key` read under `read` with `watched`, unless something it
    // depends on changed since begin_read() (the events may have been taken for other requests in
    // the meantime: the ledger keeps the latest ones for this). The watches go back otherwise.
    void remember(const std::string& key, const ListingWatch& read, WatchSet watched,
                  CachedListing listing);

    // Keeps `listing`'s page in `slot` (page_slot) in the entry of `key`, if that entry still holds
    // the same rows and the page leaves it within the bound on listings, against which its bytes
    // count (older listings make room for it).
    void keep_page(const std::string& key, const CachedListing& listing, std::size_t slot);

    // Has `loop`, which the thread that owns this cache runs, take the changes as they are
    // reported (WatchLedger::keep_up).
    void keep_up(net::io_context& loop) { ledger_.keep_up(loop); }

    std::size_t listings() const { return entries_.size(); }
    std::size_t watches() const { return ledger_.watches(); }

private:
    struct Entry {
        CachedListing listing;
        WatchSet watched;
    };

    void drop(const std::string& key) override;
    void drop_all() override;
    void add(const std::string& key, WatchSet watched, CachedListing listing);
    void make_room();

    CacheLimits limits_;
    // Before the entries, whose watches it takes back when they go.
    WatchLedger ledger_;
    std::unordered_map<std::string, Entry> entries_;
    // Encoded rows and compressed pages of all the listings remembered.
    std::size_t listing_bytes_ = 0;
    // Remembered keys, oldest first, to make room; may hold keys dropped since.
    std::deque<std::string> order_;
};
