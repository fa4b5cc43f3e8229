#include "local_response/file_send.hpp"

#include "local_response/http_date.hpp"
#include "local_response/local_response.hpp"
#include "local_response/mime_types.hpp"

#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <variant>

namespace {

void append_hex(std::string& out, std::uint64_t value)
{
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    out.append(digits, end);
}

// A strong entity tag for one state of a file: which file it is, its length, and its
// modification time to the nanosecond, so that every write the clock tells apart changes it.
std::string entity_tag(const struct stat& status)
{
    std::string tag = "\"";
    append_hex(tag, static_cast<std::uint64_t>(status.st_dev));
    tag += '-';
    append_hex(tag, static_cast<std::uint64_t>(status.st_ino));
    tag += '-';
    append_hex(tag, static_cast<std::uint64_t>(status.st_size));
    tag += '-';
    append_hex(tag, static_cast<std::uint64_t>(status.st_mtim.tv_sec));
    tag += '.';
    append_hex(tag, static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
    tag += '"';
    return tag;
}

// The head and body of a file answer with `part` of the file; "content-range" says which part
// when it is not all of it.
Response file_part(SharedFd fd, ByteRange part, std::string_view name, bool show_html,
                   std::optional<std::string> content_range)
{
    Response res;
    res.body = FileBody{std::move(fd), part.first, part.length};
    res.head.set("content-type", content_type_for(name, show_html));
    place_content_length(res);
    if (content_range) {
        res.head.result(http::status::partial_content);
        res.head.set("content-range", *content_range);
    }
    res.head.set("server", SERVER_NAME);
    return res;
}

} // namespace

Response file_send(SharedFd fd, std::uint64_t size, std::string_view name, bool show_html)
{
    return file_part(std::move(fd), ByteRange{0, size}, name, show_html, std::nullopt);
}

Response ranged_file_send(SharedFd fd, const struct stat& status, std::string_view name,
                          bool show_html, const RangeRequest& ask)
{
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::string etag = entity_tag(status);
    const std::string last_modified = format_http_date(status.st_mtim.tv_sec);
    // A date names a whole second: only once that second is over can no later write in it give
    // another file the same date.
    const bool is_date_strong = status.st_mtim.tv_sec < std::time(nullptr);
    const RangeChoice choice = choose_range(ask, size, {etag, last_modified, is_date_strong});

    Response res;
    if (std::holds_alternative<Unsatisfiable>(choice)) {
        res.head.result(http::status::range_not_satisfiable);
        res.head.set("content-range", "bytes */" + std::to_string(size));
        res.head.set("server", SERVER_NAME);
        res.body = std::string_view{};
    } else if (const auto* part = std::get_if<ByteRange>(&choice)) {
        res = file_part(std::move(fd), *part, name, show_html,
                        "bytes " + std::to_string(part->first) + "-" +
                            std::to_string(part->first + part->length - 1) + "/" +
                            std::to_string(size));
    } else {
        res = file_send(std::move(fd), size, name, show_html);
    }
    res.head.set("accept-ranges", "bytes");
    res.head.set("last-modified", last_modified);
    res.head.set("etag", etag);
    return res;
}

Response file_answer(FoundFile file, bool show_html, const std::optional<RangeRequest>& ranges)
{
    if (ranges)
        return ranged_file_send(std::move(file.fd), file.status, file.path, show_html, *ranges);
    return file_send(std::move(file.fd), static_cast<std::uint64_t>(file.status.st_size), file.path,
                     show_html);
}
