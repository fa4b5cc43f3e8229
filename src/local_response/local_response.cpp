#include "local_response/local_response.hpp"

#include "html/html.hpp"
#include "local_response/byte_range.hpp"
#include "local_response/entity_tag.hpp"
#include "logger/log_msg.hpp"

#include <array>
#include <cstdint>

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

Response index(SharedText page)
{
    Response res;
    res.body = std::move(page);
    res.head.set("content-type", "text/html; charset=utf-8");
    res.head.set("server", SERVER_NAME);
    place_content_length(res);
    return res;
}

Response listing_answer(SharedText page, const ListingCoding& coding)
{
    update_stats(page->size());
    Response res = index(std::move(page));
    // The compressed page is another representation of the listing, with a tag of its own (see
    // validated_listing_answer).
    if (coding.is_gzip)
        res.head.set("content-encoding", "gzip");
    if (coding.is_varied)
        res.head.set("vary", "accept-encoding");
    return res;
}

TagText listing_tag(const RowsDigest& digest, std::string_view decoded, bool show_html,
                    std::string_view encoding)
{
    TagHash hash;
    const std::array<std::uint64_t, 5> fixed{digest.hash, digest.crc32, digest.length,
                                             decoded.size(), show_html ? 1U : 0U};
    hash.add(fixed.data(), sizeof fixed);
    // The path's length goes before it: no path and encoding put together read as another pair.
    hash.add(decoded.data(), decoded.size());
    hash.add(encoding.data(), encoding.size());
    return hash.tag();
}

Response validated_listing_answer(std::string_view decoded, const FoundListing& listing,
                                  bool show_html, const ConditionalRequest& conditions,
                                  const ListingCoding& coding)
{
    const TagText tag =
        listing_tag(listing.digest, decoded, show_html, coding.is_gzip ? "gzip" : "identity");
    const std::string_view etag = tag.view();
    // A page has no date of its own to compare a client's with: only its tag is asked about.
    Response res;
    if (is_not_modified(conditions, etag, std::nullopt, 0)) {
        res = not_modified();
        if (coding.is_varied)
            res.head.set("vary", "accept-encoding");
    } else {
        res = listing_answer(listing.page, coding);
    }
    res.head.set("etag", etag);
    res.head.set("cache-control", REVALIDATE);
    return res;
}

Response not_modified()
{
    Response res;
    res.head.result(http::status::not_modified);
    res.head.set("server", SERVER_NAME);
    res.body = std::string_view{};
    return res;
}

Response range_not_satisfiable(std::uint64_t size)
{
    Response res;
    res.head.result(http::status::range_not_satisfiable);
    res.head.set("content-range", unsatisfied_range(size).view());
    res.head.set("server", SERVER_NAME);
    res.body = std::string_view{};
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
