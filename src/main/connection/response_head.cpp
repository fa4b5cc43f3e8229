/*
 * Builds an answer's head as one string, in a single pass over the stored fields followed by the
 * added ones. response_head_text decides which stored fields are left out and which value the
 * length takes, and append_field writes each chosen field at the end of the text. The stored head
 * is only read, so the replacements show in the text alone.
 */
#include "main/connection/response_head.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

namespace {

// The room first taken for a head: the status line and the headers of a file answer with its
// validators fit.
constexpr std::size_t HEAD_ROOM = 512;

// Grows the text once for the whole line: every answer's head is some ten of them.
void append_field(HeadText& text, std::string_view name, std::string_view value)
{
    const std::size_t at = text.size();
    // The two 2s are ": " and CRLF: a 4-byte name with a 5-byte value adds 13 bytes. Resizing may
    // move the text, so the write pointer is taken afterwards.
    text.resize(at + name.size() + 2 + value.size() + 2);
    char* out = std::copy(name.begin(), name.end(), text.data() + at);
    *out++ = ':';
    *out++ = ' ';
    out = std::copy(value.begin(), value.end(), out);
    *out++ = '\r';
    *out = '\n';
}

} // namespace

HeadText response_head_text(const ResponseHead& head, std::span<const AddedField> added,
                            std::optional<std::string_view> content_length)
{
    HeadText text;
    text.reserve(HEAD_ROOM);
    const unsigned code = head.result_int();
    text += "HTTP/1.1 ";
    // Each digit is cut out by division and remainder: 404 gives 4, 0, 4.
    text += static_cast<char>('0' + code / 100 % 10);
    text += static_cast<char>('0' + code / 10 % 10);
    text += static_cast<char>('0' + code % 10);
    text += ' ';
    std::string_view reason = head.reason();
    if (reason.empty())
        reason = http::obsolete_reason(head.result());
    text += reason;
    text += "\r\n";
    bool is_length_written = false;
    for (const auto& field : head) {
        const std::string_view name = field.name_string();
        const http::field id = field.name();
        // A known id matches whatever the name's letter case; iequals does the same for unknown
        // ones.
        const bool is_replaced = std::any_of(added.begin(), added.end(), [&](const AddedField& a) {
            return a.id != http::field::unknown ? a.id == id : boost::beast::iequals(a.name, name);
        });
        if (is_replaced)
            continue;
        const bool is_length = content_length && id == http::field::content_length;
        is_length_written = is_length_written || is_length;
        const auto value = field.value();
        append_field(text, name,
                     is_length ? *content_length : std::string_view(value.data(), value.size()));
    }
    if (content_length && !is_length_written)
        append_field(text, "content-length", *content_length);
    for (const auto& field : added)
        append_field(text, field.name, field.value);
    // The empty line ends the head, even when no field was written.
    text += "\r\n";
    return text;
}
