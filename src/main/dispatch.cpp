#include "main/dispatch.hpp"

#include "dir_to_zip/dir_to_zip.hpp"
#include "local_response/file_send.hpp"
#include "local_response/local_response.hpp"
#include "logger/log_msg.hpp"
#include "logger/request_line.hpp"
#include "lookup/look_up.hpp"
#include "main/connection.hpp"
#include "main/request_path.hpp"
#include "main/settings.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/this_coro.hpp>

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

    const LookupRules rules{SPA_FILE.get(), show_html, ranges.has_value()};
    Found found = co_await look_up(thread_lookup_caches(), std::string(local), rules, arrived);
    // Out of descriptors, the connections of this worker that wait between requests make room,
    // as they do for a new client, and the look is made once more.
    if (const auto* missing = std::get_if<Missing>(&found);
        missing && missing->is_out_of_descriptors && close_longest_idle(ROOM_FOR_A_LOOK) > 0)
        found = co_await look_up(thread_lookup_caches(), std::string(local), rules, arrived);
    if (auto* file = std::get_if<FoundFile>(&found))
        co_return file_answer(std::move(*file), show_html, ranges);
    if (auto* listing = std::get_if<FoundListing>(&found))
        co_return listing_answer(decoded, *listing->rows_json, show_html);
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
    auto range = res.head.find(http::field::content_range);
    const std::string answered =
        answer_summary(res.head.result_int(), range == res.head.end() ? "" : range->value());
    send_request_line(std::array<std::string_view, 2>{asked, answered});
    co_return res;
}
