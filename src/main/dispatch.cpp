#include "main/dispatch.hpp"

#include "base/file_access.hpp"
#include "base/runtime.hpp"
#include "dir_to_zip/dir_to_zip.hpp"
#include "html/html.hpp"
#include "local_response/local_response.hpp"
#include "logger/log_msg.hpp"
#include "lookup/directory_scan.hpp"
#include "lookup/file_cache.hpp"
#include "main/file_send.hpp"
#include "main/http_date.hpp"
#include "main/request_path.hpp"
#include "main/settings.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/result.hpp>

namespace {

constexpr std::string_view SPA_METADATA_ERROR = "Error reading SPA file metadata: ";

// The request's log line in the parts it is made of: the logger channel joins them as it copies
// them. The time among them is valid until the next request's on this thread.
std::array<std::string_view, 10> request_log_line(std::string_view port, std::string_view client,
                                                  std::string_view method, std::string_view decoded)
{
    return {":",    port, " [",   text_of_this_second<format_log_time>(), "] --> ", client, " --> ",
            method, " ",  decoded};
}

struct SendFile {
    std::string path;
    SharedFd fd;
    // Of the open descriptor: which file was opened, its length and its modification time.
    struct stat status;
};
struct NotFound {};
// The name led elsewhere between the look at it and the open, or the kernel's caches could not
// tell: look again (on the blocking pool).
struct LookAgain {};
using Resolution = std::variant<NotFound, SendFile, ListingScan, LookAgain>;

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

// The answer for the regular file that `meta` describes, sent with the length that the open
// descriptor reports.
Resolution open_for_answer(std::string path, const Metadata& meta, Access access)
{
    auto file = open_seen_file(path.c_str(), access, meta);
    if (!file) {
        if (is_changed(file.error()) || would_block(file.error()))
            return LookAgain{};
        return NotFound{};
    }
    return SendFile{std::move(path), std::make_shared<const UniqueFd>(std::move(file->fd)),
                    file->status};
}

// Decides what answers a local path that stays inside the serving directory. Everything here
// may wait on the disk (the entry, the SPA file, the index probe, the directory scan, the open
// of the file to send), so it runs on the blocking pool in one trip.
Resolution resolve_once(const std::string& local, bool show_html,
                        const std::optional<ListingWatch>& listing_watch)
{
    auto meta = read_metadata(local.c_str(), Access::may_wait);
    if (!meta)
        return NotFound{};
    if (meta->is_regular)
        return open_for_answer(local, *meta, Access::may_wait);

    // With an SPA file, every directory is the application and no listing is ever shown.
    if (const auto* spa = SPA_FILE.get()) {
        auto spa_meta = read_metadata(spa->c_str(), Access::may_wait);
        if (!spa_meta) {
            send_error(std::string(SPA_METADATA_ERROR) + spa_meta.error().message());
            return NotFound{};
        }
        if (!spa_meta->is_regular)
            return NotFound{};
        return open_for_answer(spa->native(), *spa_meta, Access::may_wait);
    }

    if (show_html) {
        // Whatever stands under that name answers, but only a regular file is opened: anything
        // else there is a 404, without a device or FIFO ever being opened to find that out.
        auto index_path = local + "/index.html";
        if (auto index_meta = read_metadata(index_path.c_str(), Access::may_wait)) {
            if (!index_meta->is_regular)
                return NotFound{};
            return open_for_answer(std::move(index_path), *index_meta, Access::may_wait);
        }
    }

    if (listing_watch)
        return listing_watch->scan(listing_key(local));
    return ListingScan{get_files_in_dir2(local), {}, false};
}

// `listing_watch` reads a listing so that it may be remembered.
Resolution resolve(const std::string& local, bool show_html,
                   const std::optional<ListingWatch>& listing_watch)
{
    for (int look = 1;; ++look) {
        auto resolution = resolve_once(local, show_html, listing_watch);
        if (!std::holds_alternative<LookAgain>(resolution))
            return resolution;
        if (look == MAX_LOOKS)
            return NotFound{};
    }
}

// The answer for a path that names nothing or a regular file, when what that takes is in the
// kernel's memory; nothing when the disk or a directory has to be read (the pool's part), or
// when the name changed under the lookup. A regular file is watched, looked up again and opened,
// and remembered in this thread's cache.
std::optional<Resolution> resolve_cached(const std::string& local)
{
    FileCache* cache = thread_file_cache();
    auto meta = read_metadata(local.c_str(), Access::cached_only);
    if (!meta) {
        if (would_block(meta.error()))
            return std::nullopt;
        if (cache && meta.error() == std::errc::no_such_file_or_directory)
            cache->note_missing(local);
        return NotFound{};
    }
    if (!meta->is_regular)
        return std::nullopt;
    // Only a lookup made after the watches are in place may be remembered: a change between the
    // first look and the watches would go unreported.
    auto watched = cache ? cache->watch(local) : std::nullopt;
    if (watched) {
        meta = read_metadata(local.c_str(), Access::cached_only);
        if (!meta || !meta->is_regular) {
            cache->forget(*watched);
            return std::nullopt;
        }
    }
    auto resolution = open_for_answer(local, *meta, Access::cached_only);
    auto* file = std::get_if<SendFile>(&resolution);
    if (watched) {
        if (file)
            cache->remember(local, std::move(*watched),
                            CachedFile{file->fd, static_cast<std::uint64_t>(file->status.st_size)},
                            file->status.st_dev, file->status.st_ino);
        else
            cache->forget(*watched);
    }
    if (std::holds_alternative<LookAgain>(resolution))
        return std::nullopt;
    return resolution;
}

// The page for a listing's encoded rows; counted in the statistics like any page.
Response listing_answer(std::string_view decoded, std::string_view rows_json, bool show_html)
{
    std::string page = build_listing_page(decoded, rows_json, show_html);
    update_stats(page.size());
    return index(std::move(page));
}

// Whether show_html would answer with the directory's index.html, or a 404 for what stands
// under that name, rather than with the listing.
bool has_index(const std::vector<DirectoryFile>& rows)
{
    return std::any_of(rows.begin(), rows.end(), [](const DirectoryFile& row) {
        return row.file_name == "index.html" || row.file_name == "index.html/";
    });
}

// The listing of `local` from its scan, remembered when nothing it depends on changed meanwhile.
Response listing_from_scan(ListingScan scan, std::string_view decoded, const std::string& local,
                           bool show_html, const std::optional<ListingWatch>& listing_watch)
{
    FileCache* listings = thread_listing_cache();
    if (!scan.rows) {
        if (listings)
            listings->forget(scan.watched);
        return not_found();
    }
    auto rows_json = std::make_shared<const std::string>(build_rows_json(*scan.rows));
    if (listings && listing_watch && scan.may_remember)
        listings->remember_listing(listing_key(local), *listing_watch, std::move(scan.watched),
                                   CachedListing{rows_json, has_index(*scan.rows)});
    else if (listings)
        listings->forget(scan.watched);
    return listing_answer(decoded, *rows_json, show_html);
}

// What a request asks of a file's bytes, when ranges are served. Range is defined for GET alone,
// and HEAD shows GET's head; every other method, answered like GET, gets the whole file. Two
// If-Range fields leave no validator to trust, which asks for the whole file as well.
RangeRequest range_request(const Request& req)
{
    RangeRequest ask;
    const bool may_ask_part = req.method() == http::verb::get || req.method() == http::verb::head;
    if (may_ask_part && req.count(http::field::range) == 1 && req.count(http::field::if_range) <= 1)
        ask.range = req[http::field::range];
    if (req.count(http::field::if_range) == 1)
        ask.if_range = req[http::field::if_range];
    return ask;
}

// The answer with an open regular file: with its validators and the part the request asks for
// when ranges are served (`ranges`), else as the server has always answered.
Response answer_file(SharedFd fd, const struct stat& status, std::string_view name, bool show_html,
                     const std::optional<RangeRequest>& ranges)
{
    if (ranges)
        return ranged_file_send(std::move(fd), status, name, show_html, *ranges);
    return file_send(std::move(fd), static_cast<std::uint64_t>(status.st_size), name, show_html);
}

// The end of the log line of a request answered before it was logged: the status, and the part
// of the file it got.
std::string answer_summary(const http::response_header<>& head)
{
    std::string summary = " --> ";
    summary += std::to_string(head.result_int());
    if (auto range = head.find(http::field::content_range); range != head.end()) {
        summary += ' ';
        summary += range->value();
    }
    return summary;
}

net::awaitable<Response> answer_request(std::string_view target, std::string_view decoded,
                                        std::optional<RangeRequest> ranges, std::uint64_t arrived)
{
    // A NUL would cut the name short at the system call: /secret%00.png must not serve secret.
    if (decoded.empty() || decoded.find('\0') != std::string::npos)
        co_return not_found();
    const bool* html_by_default = HTML_BY_DEFAULT.get();
    bool show_html = wants_html(request_query(target), html_by_default && *html_by_default);
    std::string_view local = local_path(decoded);

    if (local.starts_with('*')) {
        auto dir = zip_directory(local);
        if (!dir || !stays_inside(*dir))
            co_return not_found();
        co_return dir_to_zip(co_await net::this_coro::executor, std::string(*dir));
    }
    if (!stays_inside(local))
        co_return not_found();

    std::string path(local);
    // Every look for news is a system call. The requests that are ready beside this one on its
    // worker have mostly arrived by now too: after they went first, one look made for any of
    // them serves them all.
    FileCache* cache = thread_file_cache();
    if (cache && cache->needs_look(path, arrived))
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    if (cache) {
        if (auto hit = cache->find(path, arrived)) {
            auto* file = std::get_if<CachedFile>(&*hit);
            if (!file)
                co_return not_found();
            if (!ranges)
                co_return file_send(std::move(file->fd), file->size, path, show_html);
            // The validators come from the descriptor that is sent from; a remembered file
            // lives on a local file system, whose status never waits.
            struct stat status {};
            if (::fstat(file->fd->get(), &status) != 0)
                co_return not_found();
            co_return answer_file(std::move(file->fd), status, path, show_html, ranges);
        }
    }
    // With an SPA file no listing is ever shown.
    FileCache* listings = SPA_FILE.get() ? nullptr : thread_listing_cache();
    if (listings) {
        auto listing = listings->find_listing(listing_key(path), arrived);
        if (listing && !(show_html && listing->has_index))
            co_return listing_answer(decoded, *listing->rows_json, show_html);
    }
    auto resolution = resolve_cached(path);
    std::optional<ListingWatch> listing_watch;
    if (!resolution) {
        if (listings)
            listing_watch = listings->watch_listing(listing_key(path));
        auto resolved = co_await run_blocking(resolve, path, show_html, listing_watch);
        resolution = resolved ? std::move(*resolved) : Resolution{NotFound{}};
    }

    if (auto* send = std::get_if<SendFile>(&*resolution))
        co_return answer_file(std::move(send->fd), send->status, send->path, show_html, ranges);
    if (auto* scan = std::get_if<ListingScan>(&*resolution))
        co_return listing_from_scan(std::move(*scan), decoded, path, show_html, listing_watch);
    co_return not_found();
}

} // namespace

net::awaitable<Response> handle_response(const Request& req, std::string_view client,
                                         std::uint16_t listener_port)
{
    // The request has been read whole: every change to the tree that it must see came before.
    const std::uint64_t arrived = take_moment();
    std::string_view target = req.target();
    std::string decoded = percent_decode(request_path(target));
    const std::string port = std::to_string(listener_port);
    const auto line = request_log_line(port, client, req.method_string(), decoded);
    std::optional<RangeRequest> ranges;
    if (const bool* byte_ranges = BYTE_RANGES.get(); byte_ranges && *byte_ranges)
        ranges = range_request(req);
    // A request that asks for a part is logged once answered, with the part it got: that tells
    // the operator a resumed download or a seek from a download that starts over.
    const bool is_logged_answered = ranges && req.count(http::field::range) != 0;
    if (!is_logged_answered) {
        send_request_line(line);
        co_return co_await answer_request(target, decoded, ranges, arrived);
    }
    std::string asked;
    for (auto part : line)
        asked += part;
    Response res = co_await answer_request(target, decoded, ranges, arrived);
    const std::string answered = answer_summary(res.head);
    send_request_line(std::array<std::string_view, 2>{asked, answered});
    co_return res;
}
