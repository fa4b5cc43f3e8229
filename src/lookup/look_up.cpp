#include "lookup/look_up.hpp"

#include "base/changing_names.hpp"
#include "base/file_access.hpp"
#include "base/gzip.hpp"
#include "base/local_mounts.hpp"
#include "base/runtime.hpp"
#include "logger/log_msg.hpp"
#include "lookup/directory_scan.hpp"
#include "lookup/listing_cache.hpp"
#include "lookup/path_cache.hpp"
#include "lookup/thread_caches.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace {

constexpr std::string_view SPA_METADATA_ERROR = "Error reading SPA file metadata: ";

// The name led elsewhere between the look at it and the open, or the kernel's caches could not
// tell: look again (on the blocking pool).
struct LookAgain {};
using Resolution = std::variant<Missing, FoundFile, ListingScan, LookAgain>;

// The directory a listing of `local` is remembered as: without one trailing "/", and "" for the
// serving directory.
std::string listing_key(std::string_view local)
{
    if (local == ".")
        return {};
    if (local.ends_with('/'))
        local.remove_suffix(1);
    return std::string(local);
}

// The regular file that `meta` describes, with the status of the descriptor opened for it.
Resolution open_for_answer(std::string path, const Metadata& meta, Access access)
{
    auto file = open_seen_file(path.c_str(), access, meta);
    if (!file) {
        if (is_changed(file.error()) || would_block(file.error()))
            return LookAgain{};
        return Missing{is_out_of_descriptors(file.error())};
    }
    return FoundFile{std::move(path), std::move(*file)};
}

// What answers a directory that is not listed: the SPA file, or with show_html its index.html
// (nothing there when what stands under that name is no regular file, which is never opened to
// find that out: it may be a device or a FIFO). Nothing to say when the directory is listed.
std::optional<Resolution> directory_file(const std::string& local, const LookupRules& rules)
{
    if (rules.spa_file) {
        auto spa_meta = read_metadata(rules.spa_file->c_str(), Access::may_wait);
        if (!spa_meta) {
            send_error(std::string(SPA_METADATA_ERROR) + spa_meta.error().message());
            return Missing{};
        }
        if (!spa_meta->is_regular)
            return Missing{};
        return open_for_answer(rules.spa_file->native(), *spa_meta, Access::may_wait);
    }
    if (rules.show_html) {
        auto index_path = local + "/index.html";
        if (auto index_meta = read_metadata(index_path.c_str(), Access::may_wait)) {
            if (!index_meta->is_regular)
                return Missing{};
            return open_for_answer(std::move(index_path), *index_meta, Access::may_wait);
        }
    }
    return std::nullopt;
}

// One look at `local` that may wait on the disk (the entry, the SPA file, the index probe, the
// directory scan, the open of the file), so it runs on the blocking pool in one trip.
// `listing_watch` reads a listing so that it may be remembered.
Resolution resolve_once(const std::string& local, const LookupRules& rules,
                        const std::optional<ListingWatch>& listing_watch)
{
    auto meta = read_metadata(local.c_str(), Access::may_wait);
    if (!meta)
        return Missing{};
    if (meta->is_regular)
        return open_for_answer(local, *meta, Access::may_wait);
    if (auto file = directory_file(local, rules))
        return std::move(*file);
    if (listing_watch)
        return listing_watch->scan(listing_key(local));
    return ListingScan{get_files_in_dir2(local), {}, false};
}

Resolution resolve(const std::string& local, const LookupRules& rules,
                   const std::optional<ListingWatch>& listing_watch)
{
    auto resolution = look_until_settled(
        [&] { return resolve_once(local, rules, listing_watch); },
        [](const Resolution& r) { return std::holds_alternative<LookAgain>(r); });
    if (std::holds_alternative<LookAgain>(resolution))
        return Missing{};
    return resolution;
}

// What answers a path that names nothing or a regular file, when what that takes is in the
// kernel's memory; nothing when the disk or a directory has to be read (the pool's part), or
// when the name changed under the look-up. A regular file is watched, looked up again and
// opened, and remembered in `cache`.
std::optional<Resolution> resolve_cached(PathCache* cache, const std::string& local)
{
    auto meta = read_metadata(local.c_str(), Access::cached_only);
    if (!meta) {
        if (would_block(meta.error()))
            return std::nullopt;
        if (cache && meta.error() == std::errc::no_such_file_or_directory)
            cache->note_missing(local);
        return Missing{};
    }
    if (!meta->is_regular)
        return std::nullopt;
    // Only a look-up made after the watches are in place may be remembered: a change between the
    // first look and the watches would go unreported. Unless a remembered file keeps them, the
    // watches go back with `watched`.
    auto watched = cache ? cache->watch(local) : std::nullopt;
    if (watched) {
        meta = read_metadata(local.c_str(), Access::cached_only);
        if (!meta || !meta->is_regular)
            return std::nullopt;
    }
    auto resolution = open_for_answer(local, *meta, Access::cached_only);
    if (auto* file = std::get_if<FoundFile>(&resolution); file && watched)
        cache->remember_file(local, std::move(*watched), file->file);
    if (std::holds_alternative<LookAgain>(resolution))
        return std::nullopt;
    return resolution;
}

// Whether show_html would answer with the directory's index.html, or with nothing for what stands
// under that name, rather than with the listing.
bool has_index(const std::vector<DirectoryFile>& rows)
{
    return std::any_of(rows.begin(), rows.end(), [](const DirectoryFile& row) {
        return row.file_name == "index.html" || row.file_name == "index.html/";
    });
}

// The page of `rows_json` that `rules` ask for, gzip-compressed if they ask so, with the path it
// shows.
ListingPage make_page(const std::string& rows_json, const LookupRules& rules)
{
    std::string page = build_listing_page(rules.page_path, rows_json, rules.show_html);
    if (rules.wants_gzip)
        page = gzip_compress(page);
    return {std::string(rules.page_path), std::make_shared<const std::string>(std::move(page))};
}

// The listing of `local` from its scan, remembered when nothing it depends on changed meanwhile.
// Called on the worker, where the scan's watches go back unless the listing keeps them.
Found listing_from_scan(ListingCache* listings, ListingScan scan, const std::string& local,
                        const LookupRules& rules, const std::optional<ListingWatch>& listing_watch)
{
    if (!scan.rows)
        return Missing{is_out_of_descriptors(scan.rows.error())};
    auto rows_json = std::make_shared<const std::string>(build_rows_json(*scan.rows));
    const RowsDigest digest = digest_rows(*rows_json);
    CachedListing listing{std::move(rows_json), has_index(*scan.rows), digest};
    ListingPage& page = listing.pages[page_slot(rules.wants_gzip, rules.show_html)];
    page = make_page(*listing.rows_json, rules);
    FoundListing found{listing.rows_json, page.bytes, listing.digest};
    if (listings && listing_watch && scan.may_remember)
        listings->remember(listing_key(local), *listing_watch, std::move(scan.watched),
                           std::move(listing));
    return found;
}

// A remembered listing as `rules` ask for it, its page made and kept beside it when the one kept
// is missing or shows another path.
Found remembered_listing(ListingCache& listings, const std::string& key, CachedListing listing,
                         const LookupRules& rules)
{
    const std::size_t slot = page_slot(rules.wants_gzip, rules.show_html);
    ListingPage& page = listing.pages[slot];
    if (!page.bytes || page.path != rules.page_path) {
        page = make_page(*listing.rows_json, rules);
        listings.keep_page(key, listing, slot);
    }
    return FoundListing{listing.rows_json, page.bytes, listing.digest};
}

// A remembered file, with its status read anew when the rules ask for it exact.
Found remembered_file(std::string local, OpenFile file, const LookupRules& rules)
{
    // A remembered file lives on a local file system, whose status never waits.
    if (rules.needs_exact_status) {
        struct stat status {};
        if (::fstat(file.fd->get(), &status) != 0)
            return Missing{};
        file.status = FileStatus::of(status);
    }
    return FoundFile{std::move(local), std::move(file)};
}

// Where listings are remembered: nowhere when the SPA file answers every directory.
ListingCache* listing_cache(LookupCaches caches, const LookupRules& rules)
{
    return rules.spa_file ? nullptr : caches.listings;
}

// What the worker finds by itself, in its caches and the kernel's memory (a file found takes
// `local`); nothing when the disk or a directory has to be read, on the blocking pool. A listing
// is then read with the watch put in `listing_watch`, so that it may be remembered.
std::optional<Found> look_up_on_worker(LookupCaches caches, std::string& local,
                                       const LookupRules& rules, std::uint64_t arrived,
                                       std::optional<ListingWatch>& listing_watch)
{
    PathCache* paths = caches.paths;
    if (paths) {
        if (auto hit = paths->find(local, arrived)) {
            if (auto* file = std::get_if<OpenFile>(&*hit))
                return remembered_file(std::move(local), std::move(*file), rules);
            return Missing{};
        }
    }
    ListingCache* listings = listing_cache(caches, rules);
    if (listings) {
        const std::string key = listing_key(local);
        auto listing = listings->find(key, arrived);
        if (listing && !(rules.show_html && listing->has_index))
            return remembered_listing(*listings, key, std::move(*listing), rules);
    }
    auto resolution = resolve_cached(paths, local);
    if (!resolution) {
        if (listings)
            listing_watch = listings->begin_read(listing_key(local));
        return std::nullopt;
    }
    if (auto* file = std::get_if<FoundFile>(&*resolution))
        return std::move(*file);
    if (auto* missing = std::get_if<Missing>(&*resolution))
        return *missing;
    return Missing{};
}

// The look-up's trip to the blocking pool, a coroutine of its own so that an answer from the
// worker's caches never carries this one's values in its frame.
net::awaitable<Found> look_up_on_pool(ListingCache* listings, std::string local, LookupRules rules,
                                      std::optional<ListingWatch> listing_watch)
{
    auto resolved = co_await run_blocking(lane_of(local), resolve, local, rules, listing_watch);
    Resolution resolution = resolved ? std::move(*resolved) : Resolution{Missing{}};
    if (auto* file = std::get_if<FoundFile>(&resolution))
        co_return std::move(*file);
    if (auto* scan = std::get_if<ListingScan>(&resolution))
        co_return listing_from_scan(listings, std::move(*scan), local, rules, listing_watch);
    if (auto* missing = std::get_if<Missing>(&resolution))
        co_return *missing;
    co_return Missing{};
}

} // namespace

LookupCaches thread_lookup_caches()
{
    return {thread_path_cache(), thread_listing_cache()};
}

net::awaitable<Found> look_up(LookupCaches caches, std::string local, LookupRules rules,
                              std::uint64_t arrived)
{
    // Every look for news is a system call. The requests that are ready beside this one on its
    // worker have mostly arrived by now too: after they went first, one look made for any of
    // them serves them all.
    if (caches.paths && caches.paths->needs_look(local, arrived))
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    std::optional<ListingWatch> listing_watch;
    if (auto found = look_up_on_worker(caches, local, rules, arrived, listing_watch))
        co_return std::move(*found);
    co_return co_await look_up_on_pool(listing_cache(caches, rules), std::move(local), rules,
                                       std::move(listing_watch));
}
