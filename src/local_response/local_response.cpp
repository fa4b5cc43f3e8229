#include "local_response/local_response.hpp"

#include "html/html.hpp"
#include "logger/log_msg.hpp"

namespace {

constexpr std::string_view NOT_FOUND_BODY = "404 Not Found";
constexpr std::string_view BAD_REQUEST_BODY = "400 Bad Request";
constexpr std::string_view UNAVAILABLE_BODY = "503 Service Unavailable";
// Seconds a client is asked to wait before it asks again: long enough for answers under way to
// end and give back their descriptors, short enough that a retrying client barely notices.
constexpr std::string_view RETRY_AFTER_SECONDS = "1";

} // namespace

Response not_found()
{
    Response res;
    res.head.result(http::status::not_found);
    res.head.set("server", SERVER_NAME);
    res.body = NOT_FOUND_BODY;
    return res;
}

Response bad_request()
{
    Response res;
    res.head.result(http::status::bad_request);
    res.head.set("server", SERVER_NAME);
    res.body = BAD_REQUEST_BODY;
    res.ends_connection = true;
    return res;
}

Response index(std::string page)
{
    Response res;
    res.body = std::move(page);
    res.head.set("content-type", "text/html; charset=utf-8");
    res.head.set("server", SERVER_NAME);
    place_content_length(res);
    return res;
}

Response listing_answer(std::string_view decoded, std::string_view rows_json, bool show_html,
                        const ListingCoding& coding)
{
    std::string page = coding.gzip_page ? std::string(*coding.gzip_page)
                                        : build_listing_page(decoded, rows_json, show_html);
    update_stats(page.size());
    Response res = index(std::move(page));
    // The compressed page is another representation of the listing: a tag of this answer must
    // differ from the plain page's.
    if (coding.gzip_page)
        res.head.set("content-encoding", "gzip");
    if (coding.is_varied)
        res.head.set("vary", "accept-encoding");
    return res;
}

Response service_unavailable()
{
    Response res;
    res.head.result(http::status::service_unavailable);
    res.head.set("server", SERVER_NAME);
    res.head.set("retry-after", RETRY_AFTER_SECONDS);
    res.body = UNAVAILABLE_BODY;
    return res;
}
