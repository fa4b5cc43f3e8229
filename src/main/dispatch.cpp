#include "main/dispatch.hpp"

#include "base/change_watch.hpp"
#include "base/recycled_memory.hpp"
#include "dir_to_zip/dir_to_zip.hpp"
#include "local_response/accept_encoding.hpp"
#include "local_response/conditional.hpp"
#include "local_response/file_send.hpp"
#include "local_response/local_response.hpp"
#include "logger/log_msg.hpp"
#include "logger/request_line.hpp"
#include "lookup/look_up.hpp"
#include "main/connection/idle_connections.hpp"
#include "main/connection/request_rules.hpp"
#include "main/request_path.hpp"
#include "main/settings.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {

// Idle connections closed to give a look-up that ran out of descriptors another try: the look
// opens a file and a handle or two on the way.
constexpr std::size_t ROOM_FOR_A_LOOK = 4;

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

// How a listing page may go out: with --compress, gzip-compressed when the request takes it.
struct PageCoding {
    bool is_compressing = false;
    bool takes_gzip = false;
};

PageCoding page_coding(const Request& req)
{
    const bool* compress = COMPRESS_LISTINGS.get();
    if (!compress || !*compress)
        return {};
    auto [first, last] = req.equal_range(http::field::accept_encoding);
    if (first == last)
        return {true, accepts_gzip({})};
    // Mostly one field, looked at in place: every request under --compress asks this.
    if (std::next(first) == last) {
        const std::string_view one = first->value();
        return {true, accepts_gzip(std::span(&one, 1))};
    }
    // As many as the request's head holds, which its bound limits.
    std::vector<std::string_view> fields;
    for (auto it = first; it != last; ++it)
        fields.push_back(it->value());
    return {true, accepts_gzip(fields)};
}

// What a request says of the copy it holds, when validators are sent. Only GET and HEAD are
// answered 304; every other method is answered as it always is. Several If-None-Match fields
// make one list; two If-Modified-Since fields are no one date, and are left out.
ConditionalRequest conditional_request(const Request& req)
{
    ConditionalRequest ask;
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return ask;
    for (auto [field, end] = req.equal_range(http::field::if_none_match); field != end; ++field) {
        if (ask.if_none_match)
            *ask.if_none_match += ", ";
        else
            ask.if_none_match.emplace();
        *ask.if_none_match += field->value();
    }
    if (req.count(http::field::if_modified_since) == 1)
        ask.if_modified_since = req[http::field::if_modified_since];
    return ask;
}

// Whether a request has a copy of its own checked.
bool checks_copy(const ConditionalRequest& ask)
{
    return ask.if_none_match || ask.if_modified_since;
}

// A path to look up, and what decides its answer besides what is found there.
struct LookFor {
    std::string local;
    LookupRules rules;
};

// A directory to answer with as a ZIP download.
struct ZipOf {
    std::string dir;
};

// What a request is answered with when that needs no look-up (a refused path), or the look-up
// or the download it needs.
std::variant<Response, LookFor, ZipOf> route(std::string_view decoded, bool show_html,
                                             bool needs_exact_status, bool wants_gzip)
{
    // A NUL would cut the name short at the system call: /secret%00.png must not serve secret.
    if (decoded.empty() || decoded.find('\0') != std::string::npos)
        return not_found();
    std::string_view local = local_path(decoded);
    if (local.starts_with('*')) {
        auto dir = zip_directory(local);
        if (!dir || !stays_inside(*dir))
            return not_found();
        return ZipOf{std::string(*dir)};
    }
    if (!stays_inside(local))
        return not_found();
    return LookFor{std::string(local),
                   LookupRules{SPA_FILE.get(), show_html, needs_exact_status, wants_gzip, decoded}};
}

// The answer to what a look-up found.
Response answer_found(Found found, std::string_view decoded, bool show_html,
                      const std::optional<ValidatedAsk>& ranges, PageCoding coding)
{
    if (auto* file = std::get_if<FoundFile>(&found))
        return file_answer(std::move(*file), show_html, ranges);
    if (auto* listing = std::get_if<FoundListing>(&found)) {
        const ListingCoding page{coding.is_compressing, coding.takes_gzip};
        if (ranges)
            return validated_listing_answer(decoded, *listing, show_html, ranges->conditions, page);
        return listing_answer(std::move(listing->page), page);
    }
    // What the server had no descriptor to open may well be there.
    if (std::get<Missing>(found).is_out_of_descriptors)
        return service_unavailable();
    return not_found();
}

// The answer to a path looked up. Out of descriptors, the connections that wait between requests
// on every worker make room, as they do for a new client, and the look is made once more.
net::awaitable<Response> look_and_answer(LookFor look, std::string_view decoded, bool show_html,
                                         const std::optional<ValidatedAsk>& ranges,
                                         PageCoding coding, std::uint64_t arrived)
{
    Found found;
    for (int tries = 1;; ++tries) {
        found = co_await look_up(thread_lookup_caches(), look.local, look.rules, arrived);
        const auto* missing = std::get_if<Missing>(&found);
        if (tries == 2 || !missing || !missing->is_out_of_descriptors ||
            co_await make_room_on_every_worker(ROOM_FOR_A_LOOK) == 0)
            break;
    }
    co_return answer_found(std::move(found), decoded, show_html, ranges, coding);
}

net::awaitable<Response> answered(Response res)
{
    co_return res;
}

// The answering is a coroutine only where it waits, each kind of wait a coroutine of its own:
// every value a coroutine holds lives in its frame, and a frame kept small comes from the memory
// the event loop keeps for frames. What it is given by reference lives in the caller's frame,
// which awaits it at once.
net::awaitable<Response> answer_request(std::string_view target, std::string_view decoded,
                                        const std::optional<ValidatedAsk>& ranges,
                                        PageCoding coding, std::uint64_t arrived)
{
    const bool* html_by_default = HTML_BY_DEFAULT.get();
    const bool show_html = wants_html(request_query(target), html_by_default && *html_by_default);
    auto routed = route(decoded, show_html, ranges.has_value(), coding.takes_gzip);
    if (auto* zip = std::get_if<ZipOf>(&routed))
        return dir_to_zip(std::move(zip->dir), make_room_on_every_worker, ranges);
    if (auto* look = std::get_if<LookFor>(&routed))
        return look_and_answer(std::move(*look), decoded, show_html, ranges, coding, arrived);
    return answered(std::get<Response>(std::move(routed)));
}

// The request line of a request logged once answered: the line as asked, with the second it came
// in, and the answer's status and part.
void send_answered_line(const RequestLogLine& line, const Response& res)
{
    auto range = res.head.find(http::field::content_range);
    const AnswerSummary answered(res.head.result_int(),
                                 range == res.head.end() ? "" : range->value());
    const auto asked_parts = line.parts();
    const auto answered_parts = answered.parts();
    std::array<std::string_view, asked_parts.size() + answered_parts.size()> parts;
    std::copy(answered_parts.begin(), answered_parts.end(),
              std::copy(asked_parts.begin(), asked_parts.end(), parts.begin()));
    send_request_line(parts);
}

// What the answering of a request keeps across its look-up. It lives in recycled memory: in the
// answering's frame it would make that frame too large for the memory the event loop keeps for
// frames.
struct Asked {
    std::string decoded;
    std::string port;
    std::optional<RequestLogLine> line;
    std::optional<ValidatedAsk> ranges;
};

} // namespace

net::awaitable<Response> handle_response(const Request& req, std::string_view client,
                                         std::uint16_t listener_port)
{
    // The request has been read whole: every change to the tree that it must see came before.
    const std::uint64_t arrived = take_moment();
    std::string_view target = req.target();
    const auto asked = make_recycled<Asked>();
    asked->decoded = percent_decode(request_path(target));
    asked->port = std::to_string(listener_port);
    const RequestLogLine& line =
        asked->line.emplace(asked->port, client, req.method_string(), asked->decoded);
    if (is_bad_request(req)) {
        send_request_line(line.parts());
        co_return bad_request();
    }
    std::optional<ValidatedAsk>& ranges = asked->ranges;
    if (const bool* byte_ranges = BYTE_RANGES.get(); byte_ranges && *byte_ranges)
        ranges = ValidatedAsk{conditional_request(req), range_request(req)};
    // A request that asks for a part or checks its copy is logged once answered, with the part or
    // the 304 it got: that tells the operator a resumed download or a seek from a download that
    // starts over, and a copy that was still current.
    const bool is_logged_answered =
        ranges && (req.count(http::field::range) != 0 || checks_copy(ranges->conditions));
    if (!is_logged_answered)
        send_request_line(line.parts());
    Response res =
        co_await answer_request(target, asked->decoded, ranges, page_coding(req), arrived);
    if (is_logged_answered)
        send_answered_line(line, res);
    co_return res;
}
