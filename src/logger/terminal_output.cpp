#include "logger/terminal_output.hpp"

#include "html/html.hpp"

#include <array>
#include <cstdlib>

namespace {

constexpr std::string_view CURSOR_UP = "\x1b[1A";
constexpr std::string_view ERASE_LINE = "\x1b[2K";
// A message wider than the terminal wraps over the fresh status line: this clears what is left
// of it after the text.
constexpr std::string_view ERASE_TO_END = "\x1b[K";
constexpr std::string_view FIRST_COLUMN = "\x1b[1G";
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view GREY = "\x1b[38;5;8m";
constexpr std::string_view RED = "\x1b[38;5;9m";
constexpr std::string_view YELLOW = "\x1b[38;5;11m";
constexpr std::string_view NO_COLOUR = "\x1b[m";

constexpr std::string_view ERROR_PREFIX = "\u26a0\ufe0f ";
constexpr std::string_view INFO_PREFIX = "\u2139\ufe0f ";

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The bytes that are, or may begin, a control character: C0, DEL, C2 (the first byte of every
// C1 control in UTF-8) and E2 (the first byte of every bidirectional control).
constexpr auto MAY_BE_CONTROL = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 0x20; ++b)
        table[static_cast<std::size_t>(b)] = true;
    table[0x7f] = true;
    table[0xc2] = true;
    table[0xe2] = true;
    return table;
}();

// How many bytes of `text` (not empty) are a control character at its start: 1 for C0 and DEL,
// 2 for C1, 3 for a bidirectional control, 0 for anything else. C2 and E2 never continue another
// UTF-8 sequence, so each pair or triple is that code point wherever it stands.
std::size_t control_size(std::string_view text)
{
    const auto at = [text](std::size_t i) {
        return static_cast<unsigned char>(i < text.size() ? text[i] : '\0');
    };
    const unsigned char lead = at(0);
    if (lead < 0x20 || lead == 0x7f)
        return 1;
    // U+0080..U+009F are C2 80..C2 9F.
    if (lead == 0xc2 && (at(1) & 0xe0) == 0x80)
        return 2;
    // The embeddings and overrides U+202A..U+202E are E2 80 AA..AE, the isolates U+2066..U+2069
    // are E2 81 A6..A9: each reorders the text after it as the terminal shows it.
    if (lead == 0xe2 && ((at(1) == 0x80 && at(2) >= 0xaa && at(2) <= 0xae) ||
                         (at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9)))
        return 3;
    return 0;
}

void append_hex_byte(std::string& out, unsigned char byte)
{
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0xf];
}

// Appends the code point of the two- or three-byte UTF-8 sequence `bytes` as \u{H...}, in as
// few hex digits as it takes.
void append_code_point_escape(std::string& out, std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    char32_t code = bytes.size() == 2 ? lead & 0x1fu : lead & 0x0fu;
    for (char c : bytes.substr(1))
        code = (code << 6) | (static_cast<unsigned char>(c) & 0x3fu);
    out += "\\u{";
    int shift = 28;
    while (shift > 0 && (code >> shift) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        out += HEX_DIGITS[(code >> shift) & 0xf];
    out += '}';
}

std::string_view colour(std::string_view sequence, bool no_color)
{
    return no_color ? NO_COLOUR : sequence;
}

} // namespace

bool no_color_from_env()
{
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

void escape_for_terminal(std::string& out, std::string_view text)
{
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Nearly every byte of a line is plain: one look in the table passes it.
        if (!MAY_BE_CONTROL[byte])
            continue;
        const std::size_t size = control_size(text.substr(i));
        if (size == 0)
            continue;
        out.append(text, plain_from, i - plain_from);
        if (size == 1) {
            out += "\\x";
            append_hex_byte(out, byte);
        } else {
            append_code_point_escape(out, text.substr(i, size));
        }
        i += size - 1;
        plain_from = i + 1;
    }
    out.append(text, plain_from);
}

void append_status_text(std::string& out, std::uint32_t total_requests,
                        std::uint32_t current_requests, std::uint64_t bytes_per_second)
{
    out += "Total requests: ";
    out += std::to_string(total_requests);
    out += " | Current requests: ";
    out += std::to_string(current_requests);
    out += " | Bytes/s: ";
    out += format_file_size(bytes_per_second);
    out += "/s";
}

void append_tick_redraw(std::string& out, std::string_view status, bool no_color)
{
    out += CURSOR_UP;
    out += ERASE_LINE;
    out += colour(GREY, no_color);
    out += status;
    out += '\n';
    out += RESET;
}

void append_message_output(std::string& out, MessageKind kind, std::string_view text,
                           std::string_view status, bool no_color)
{
    out += ERASE_LINE;
    out += colour(GREY, no_color);
    out += status;
    out += RESET;
    out += FIRST_COLUMN;
    out += CURSOR_UP;
    out += ERASE_LINE;
    switch (kind) {
    case MessageKind::Error:
        out += colour(RED, no_color);
        out += ERROR_PREFIX;
        break;
    case MessageKind::Info:
        out += colour(YELLOW, no_color);
        out += INFO_PREFIX;
        break;
    case MessageKind::Request:
        break;
    }
    out += text;
    out += ERASE_TO_END;
    out += "\n\n";
    out += RESET;
}
