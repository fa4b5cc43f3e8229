/*
 * Escapes text in one pass over its bytes, in three forms that share only the hex digit tables.
 * Two functions return a new string, while the JSON one appends to the caller's buffer and keeps
 * what is already there. UTF-8 is not validated, so malformed sequences pass through or are
 * encoded byte by byte.
 */
#include "html/escape.hpp"

#include <cstddef>

namespace {

constexpr std::string_view HEX_UPPER = "0123456789ABCDEF";
constexpr std::string_view HEX_LOWER = "0123456789abcdef";

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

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
    for (char c : path) {
        // Plain char may be signed: without the cast, byte 0xC3 could turn negative and index
        // outside HEX_UPPER. Here it gives %C3.
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte) || c == '/') {
            out += c;
        } else {
            out += '%';
            out += HEX_UPPER[byte >> 4];
            out += HEX_UPPER[byte & 0xF];
        }
    }
    return out;
}

void append_json_in_script(std::string& out, std::string_view text)
{
    out += '"';
    // Bytes that need no escape go over in runs: names are mostly plain.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
            byte != '&')
            continue;
        // Flushes the plain bytes before this one. For a"b, i is 1 and run is 0, so one byte goes
        // out and run becomes 2.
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
    // run never exceeds text.size(), so after a final escape or for empty text this appends
    // nothing rather than throwing.
    out.append(text, run);
    out += '"';
}
