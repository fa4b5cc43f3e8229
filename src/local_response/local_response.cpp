#include "local_response/local_response.hpp"

#include "html/html.hpp"
#include "logger/log_msg.hpp"

namespace {

constexpr std::string_view NOT_FOUND_BODY = "404 Not Found";
constexpr std::string_view BAD_REQUEST_BODY = "400 Bad Request";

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

Response listing_answer(std::string_view decoded, std::string_view rows_json, bool show_html)
{
    std::string page = build_listing_page(decoded, rows_json, show_html);
    update_stats(page.size());
    return index(std::move(page));
}
