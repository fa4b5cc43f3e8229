#include "html/escape.hpp"

#include <cstddef>

namespace {

constexpr std::string_view HEX_UPPER = "0123456789ABCDEF";
constexpr std::string_view HEX_LOWER = "0123456789abcdef";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Length of the valid UTF-8 sequence at the start of `text`, or of its maximal invalid
// subpart (at least 1) with `valid` set to false.
std::size_t utf8_sequence_length(std::string_view text, bool& valid)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    valid = true;
    if (lead < 0x80)
        return 1;
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    std::size_t length = 1;
    while (length <= continuation && length < text.size()) {
        const auto c = static_cast<unsigned char>(text[length]);
        if (c < low || c > high)
            break;
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    valid = length == continuation + 1;
    return length;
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

std::string escape_json_in_script(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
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
        case '<':
        case '>':
        case '&':
            out += "\\u00";
            out += HEX_LOWER[byte >> 4];
            out += HEX_LOWER[byte & 0xF];
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += HEX_LOWER[byte >> 4];
                out += HEX_LOWER[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string repair_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        bool valid = true;
        const std::size_t length = utf8_sequence_length(text, valid);
        if (valid)
            out.append(text.substr(0, length));
        else
            out += REPLACEMENT_CHARACTER;
        text.remove_prefix(length);
    }
    return out;
}
