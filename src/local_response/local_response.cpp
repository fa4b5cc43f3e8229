#include "local_response/local_response.hpp"

namespace {

constexpr std::string_view NOT_FOUND_BODY = "404 Not Found";

} // namespace

Response not_found()
{
    Response res;
    res.head.result(http::status::not_found);
    res.head.set("server", SERVER_NAME);
    res.body = NOT_FOUND_BODY;
    return res;
}

Response index(std::string page)
{
    Response res;
    res.head.set("content-type", "text/html; charset=utf-8");
    res.head.set("server", SERVER_NAME);
    res.head.set("content-length", std::to_string(page.size()));
    res.body = std::move(page);
    return res;
}
