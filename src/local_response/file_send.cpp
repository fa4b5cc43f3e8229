/*
 * Builds the response that sends an open file, either plain or with validators and byte ranges.
 * file_answer() picks the path by whether it was given a ValidatedAsk. Both paths build their file
 * bodies through file_part(), which moves the open file into the response. The ranged path can
 * also answer 304 or 416, and then no file goes into the body.
 */
#include "local_response/file_send.hpp"

#include "local_response/conditional.hpp"
#include "local_response/entity_tag.hpp"
#include "local_response/http_date.hpp"
#include "local_response/local_response.hpp"
#include "local_response/mime_types.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <variant>

namespace {

// The head and body of a file answer with `part` of the file; "content-range" says which part
// when it is not all of it.
Response file_part(OpenFile file, ByteRange part, std::string_view name, bool show_html,
                   std::optional<std::string_view> content_range)
{
    Response res;
    res.body = FileBody{std::move(file), part.first, part.length};
    res.head.set("content-type", content_type_for(name, show_html));
    // Reads the length from the body, so the body must be set first: a part of 50 bytes from
    // offset 100 gives 50.
    place_content_length(res);
    if (content_range) {
        res.head.result(http::status::partial_content);
        res.head.set("content-range", *content_range);
    }
    res.head.set("server", SERVER_NAME);
    return res;
}

} // namespace

Response file_send(OpenFile file, std::string_view name, bool show_html)
{
    // Measured in its own statement, because the next one moves the file away.
    const ByteRange whole{0, file.size()};
    Response res = file_part(std::move(file), whole, name, show_html, std::nullopt);
    std::get<FileBody>(res.body).is_whole_file = true;
    return res;
}

Response ranged_file_send(OpenFile file, std::string_view name, bool show_html,
                          const ValidatedAsk& ask)
{
    // Taken before the file moves into the body.
    const std::uint64_t size = file.size();
    const TagText tag = entity_tag(file.status);
    const std::string_view etag = tag.view();
    const std::time_t modified = file.status.modified.tv_sec;
    const RangeChoice choice = choose_range(ask.range, size, etag);

    Response res;
    // Tested before the range, so a current copy gets 304 even when the range asked for is
    // unsatisfiable.
    if (is_not_modified(ask.conditions, etag, modified, std::time(nullptr))) {
        res = not_modified();
    } else if (std::holds_alternative<Unsatisfiable>(choice)) {
        res = range_not_satisfiable(size);
    } else if (const auto* part = std::get_if<ByteRange>(&choice)) {
        res = file_part(std::move(file), *part, name, show_html, content_range(*part, size).view());
    } else {
        // Sent at the length its validators describe.
        res = file_part(std::move(file), ByteRange{0, size}, name, show_html, std::nullopt);
    }
    // Set after the branches, each of which replaces the whole of res; 304 and 416 carry these
    // fields too.
    res.head.set("accept-ranges", "bytes");
    res.head.set("last-modified", format_http_date(modified).view());
    res.head.set("etag", etag);
    res.head.set("cache-control", REVALIDATE);
    return res;
}

Response file_answer(FoundFile found, bool show_html, const std::optional<ValidatedAsk>& ranges)
{
    if (ranges)
        return ranged_file_send(std::move(found.file), found.path, show_html, *ranges);
    return file_send(std::move(found.file), found.path, show_html);
}
