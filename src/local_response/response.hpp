#pragma once

#include "base/open_file.hpp"
#include "base/pipe.hpp"
#include "base/recycled_memory.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/message.hpp>

namespace http = boost::beast::http;

// `length` bytes of an open regular file, from `offset` on.
struct FileBody {
    OpenFile file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // All of the file, from offset 0: it goes out at the length its status gives once its first
    // bytes are read, and `length` is only what the status said when the answer was looked up. A
    // write through native AIO lengthens a file without a change report to the caches.
    bool is_whole_file = false;
};

// A stream made while it is sent whose length is known before (a ZIP archive laid out in advance):
// it goes out at that length, and one that ends short fails the connection.
struct SizedStream {
    PipeReader reader;
    std::uint64_t length = 0;
};

// A text made once and sent by many answers (a remembered listing page), shared by the cache that
// keeps it and the answers under way on the cache's worker.
using SharedText = std::shared_ptr<const std::string>;

// What follows a response's head: a constant of the program, a text the response owns, a text it
// shares, a file, or a stream made while it is sent (a ZIP archive, read from its pipe), of unknown
// length or of a length known before.
using Body =
    std::variant<std::string_view, std::string, SharedText, FileBody, PipeReader, SizedStream>;

// The body's length, when it is known before sending.
inline std::optional<std::uint64_t> body_length(const Body& body)
{
    if (auto* text = std::get_if<std::string_view>(&body))
        return text->size();
    if (auto* owned = std::get_if<std::string>(&body))
        return owned->size();
    if (auto* shared = std::get_if<SharedText>(&body))
        return (*shared)->size();
    if (auto* file = std::get_if<FileBody>(&body))
        return file->length;
    if (auto* stream = std::get_if<SizedStream>(&body))
        return stream->length;
    return std::nullopt;
}

// The status and fields of an answer, in the worker's recycled memory: each answer makes and drops
// them.
using ResponseHead = http::response_header<http::basic_fields<RecyclingAllocator<char>>>;

// Every answer of the server: status and ordered headers, and the body. The connection code adds
// "date" and the framing headers a builder has not placed itself.
struct Response {
    ResponseHead head;
    Body body;
    // The connection ends after this answer, whatever the request asked: the client may not agree
    // with the server on where its next request starts.
    bool ends_connection = false;
};

// Sets "content-length" to the length of `res`'s body, which must be known, at this place among
// the headers set so far. Every answer's length comes from its body, here or where the connection
// adds it for a builder that left it out, so that the head never says another length than the
// body sender sends.
inline void place_content_length(Response& res)
{
    res.head.set("content-length", std::to_string(body_length(res.body).value()));
}
