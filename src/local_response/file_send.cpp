#include "local_response/file_send.hpp"

#include "local_response/http_date.hpp"
#include "local_response/local_response.hpp"
#include "local_response/mime_types.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include <boost/uuid/detail/sha1.hpp>

namespace {

// The key that entity tags are made with, drawn once a run: without it, a tag would let a client
// work out the device and inode numbers it is made of.
const std::array<std::uint32_t, 4>& tag_key()
{
    static const std::array<std::uint32_t, 4> key = [] {
        std::random_device random;
        return std::array<std::uint32_t, 4>{random(), random(), random(), random()};
    }();
    return key;
}

// A strong entity tag for one state of a file: a keyed hash of which file it is (device and
// inode), its length, and its modification time to the nanosecond, so that every write the clock
// tells apart changes it, and a file replaced by one of the same length and time has another.
std::string entity_tag(const FileStatus& status)
{
    const std::array<std::uint64_t, 5> state{static_cast<std::uint64_t>(status.device),
                                             static_cast<std::uint64_t>(status.inode), status.size,
                                             static_cast<std::uint64_t>(status.modified.tv_sec),
                                             static_cast<std::uint64_t>(status.modified.tv_nsec)};
    boost::uuids::detail::sha1 hash;
    hash.process_bytes(tag_key().data(), sizeof(tag_key()));
    hash.process_bytes(state.data(), sizeof state);
    boost::uuids::detail::sha1::digest_type digest;
    hash.get_digest(digest);
    // 96 bits: no two states of the files a server sends meet by chance.
    char text[1 + 24 + 1 + 1];
    const int length =
        std::snprintf(text, sizeof text, "\"%08x%08x%08x\"", digest[0], digest[1], digest[2]);
    return std::string(text, static_cast<std::size_t>(length));
}

// The head and body of a file answer with `part` of the file; "content-range" says which part
// when it is not all of it.
Response file_part(OpenFile file, ByteRange part, std::string_view name, bool show_html,
                   std::optional<std::string> content_range)
{
    Response res;
    res.body = FileBody{std::move(file), part.first, part.length};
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

Response file_send(OpenFile file, std::string_view name, bool show_html)
{
    const ByteRange whole{0, file.size()};
    Response res = file_part(std::move(file), whole, name, show_html, std::nullopt);
    std::get<FileBody>(res.body).is_whole_file = true;
    return res;
}

Response ranged_file_send(OpenFile file, std::string_view name, bool show_html,
                          const RangeRequest& ask)
{
    // Taken before the file moves into the body.
    const std::uint64_t size = file.size();
    const std::string etag = entity_tag(file.status);
    const std::time_t modified = file.status.modified.tv_sec;
    const RangeChoice choice = choose_range(ask, size, etag);

    Response res;
    if (std::holds_alternative<Unsatisfiable>(choice)) {
        res.head.result(http::status::range_not_satisfiable);
        res.head.set("content-range", "bytes */" + std::to_string(size));
        res.head.set("server", SERVER_NAME);
        res.body = std::string_view{};
    } else if (const auto* part = std::get_if<ByteRange>(&choice)) {
        res = file_part(std::move(file), *part, name, show_html,
                        "bytes " + std::to_string(part->first) + "-" +
                            std::to_string(part->first + part->length - 1) + "/" +
                            std::to_string(size));
    } else {
        // Sent at the length its validators describe.
        res = file_part(std::move(file), ByteRange{0, size}, name, show_html, std::nullopt);
    }
    res.head.set("accept-ranges", "bytes");
    res.head.set("last-modified", format_http_date(modified));
    res.head.set("etag", etag);
    return res;
}

Response file_answer(FoundFile found, bool show_html, const std::optional<RangeRequest>& ranges)
{
    if (ranges)
        return ranged_file_send(std::move(found.file), found.path, show_html, *ranges);
    return file_send(std::move(found.file), found.path, show_html);
}
