/*
 * Escapes text for HTML, a URL path or a JSON string in a script. Two functions return a new
 * string, while the JSON one appends to the caller's buffer, so build_rows_json can gather many
 * rows in one. Escape a text only once: a second pass would turn "&amp;" into "&amp;amp;".
 */
#include "html/escape.hpp"

#include "base/percent_encode.hpp"

#include <cstddef>

namespace {

constexpr std::string_view HEX_LOWER = "0123456789abcdef";

// What a path in a URL keeps: the unreserved characters and the slash between its segments.
constexpr KeptBytes PATH_BYTES("-._~/");

} // namespace

std::string escape_html_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string percent_encode_path(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    append_percent_encoded(out, path, PATH_BYTES);
    return out;
}

void append_json_in_script(std::string& out, std::string_view text)
{
    out += '"';
    // Bytes that need no escape go over in runs: names are mostly plain.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative, fail the 0x20 test and be
        // escaped.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
            byte != '&')
            continue;
        // Flushes the plain bytes before this one, none if two escapes are adjacent; `run` then
        // skips the byte itself.
        out.append(text, run, i - run);
        run = i + 1;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: // < > & and the other control characters
            out += "\\u00";
            out += HEX_LOWER[byte >> 4];
            out += HEX_LOWER[byte & 0xF];
        }
    }
    // `run` is at most text.size(), where this appends nothing.
    out.append(text, run);
    out += '"';
}
