#include "lookup/listing_cache.hpp"

#include "lookup/directory_scan.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <utility>

namespace {

// Watches each entry of a directory that is not itself one before the scan reads its status, so
// that a listing shows sizes no later than their watches.
class EntryWatcher final : public ScanObserver {
public:
    EntryWatcher(const WatchTaker& taker, const std::string& key, std::size_t max_watches,
                 WatchSet& taken)
        : taker_(taker), prefix_(key.empty() ? key : key + "/"), max_watches_(max_watches),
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
        if (taken_.links().size() >= max_watches_ ||
            !taker_.watch(prefix_ + name, "", false, taken_))
            is_whole_ = false;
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
    const WatchTaker& taker_;
    std::string prefix_;
    std::size_t max_watches_;
    WatchSet& taken_;
    bool is_whole_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// What a remembered listing counts against the bound on listings.
std::size_t held_bytes(const CachedListing& listing)
{
    std::size_t bytes = listing.rows_json->size();
    for (const ListingPage& page : listing.pages)
        if (page.bytes)
            bytes += page.path.size() + page.bytes->size();
    return bytes;
}

} // namespace

ListingScan ListingWatch::scan(const std::string& key) const
{
    ListingScan scan{{}, taker_.new_set(), false};
    if (!taker_.watch_path(key, true, scan.watched)) {
        scan.rows = get_files_in_dir2(key);
        return scan;
    }
    EntryWatcher watcher(taker_, key, max_watches_, scan.watched);
    scan.rows = get_files_in_dir2(key, &watcher);
    scan.may_remember = scan.rows && watcher.is_whole() &&
                        is_reached_without_links(key, watcher.device(), watcher.inode(), false);
    return scan;
}

ListingCache::ListingCache(std::unique_ptr<ChangeWatch> watch, CacheLimits limits)
    : limits_(limits), ledger_(std::move(watch), limits.watches, *this)
{
}

ListingCache::~ListingCache() = default;

std::optional<CachedListing> ListingCache::find(const std::string& key, std::uint64_t arrived)
{
    const Entry* entry = ledger_.find_fresh(entries_, key, arrived);
    if (!entry)
        return std::nullopt;
    return entry->listing;
}

std::optional<ListingWatch> ListingCache::begin_read(const std::string& key)
{
    if (limits_.listing_bytes == 0 || (!key.empty() && !is_plain_path(key)))
        return std::nullopt;
    return ListingWatch(ledger_.taker(), limits_.watches, ledger_.history_end());
}

void ListingCache::remember(const std::string& key, const ListingWatch& read, WatchSet watched,
                            CachedListing listing)
{
    ledger_.take_changes_if_any();
    // Rows that fit the bound alone are kept without their page.
    if (held_bytes(listing) > limits_.listing_bytes)
        listing.pages = {};
    if (ledger_.changed_since(read.since(), watched) || held_bytes(listing) > limits_.listing_bytes)
        return;
    add(key, std::move(watched), std::move(listing));
}

void ListingCache::add(const std::string& key, WatchSet watched, CachedListing listing)
{
    {
        // The new listing may rely on the same watches as the one it replaces: it takes them on
        // before the old one gives them up, at the end of this block.
        WatchSet replaced;
        if (auto old = entries_.find(key); old != entries_.end()) {
            listing_bytes_ -= held_bytes(old->second.listing);
            replaced = std::move(old->second.watched);
            entries_.erase(old);
        }
        ledger_.keep(watched, key);
        listing_bytes_ += held_bytes(listing);
        entries_.emplace(key, Entry{std::move(listing), std::move(watched)});
    }

    if (order_.size() >= 2 * entries_.size() + 64)
        std::erase_if(order_, [this](const std::string& k) { return !entries_.contains(k); });
    order_.push_back(key);
    make_room();
}

void ListingCache::keep_page(const std::string& key, const CachedListing& listing, std::size_t slot)
{
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.listing.rows_json != listing.rows_json)
        return;
    CachedListing& kept = it->second.listing;
    const std::size_t before = held_bytes(kept);
    ListingPage replaced = std::exchange(kept.pages[slot], listing.pages[slot]);
    // A page that would leave no room for its own listing is not kept: the rows stay.
    if (held_bytes(kept) > limits_.listing_bytes) {
        kept.pages[slot] = std::move(replaced);
        return;
    }
    listing_bytes_ += held_bytes(kept) - before;
    make_room();
}

void ListingCache::make_room()
{
    // The newest listing goes last, when it alone is over a bound.
    while ((ledger_.is_over_bound() || listing_bytes_ > limits_.listing_bytes) && !order_.empty()) {
        std::string key = std::move(order_.front());
        order_.pop_front();
        drop(key);
    }
}

void ListingCache::drop(const std::string& key)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    listing_bytes_ -= held_bytes(it->second.listing);
    entries_.erase(it);
}

void ListingCache::drop_all()
{
    entries_.clear();
    listing_bytes_ = 0;
    order_.clear();
}
