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

// The bytes that are, or may begin, a control character: C0, DEL, and C2, the first byte of
// every C1 control in UTF-8.
constexpr auto MAY_BE_CONTROL = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 0x20; ++b)
        table[static_cast<std::size_t>(b)] = true;
    table[0x7f] = true;
    table[0xc2] = true;
    return table;
}();

void append_hex_byte(std::string& out, unsigned char byte)
{
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0xf];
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
        bool c0_or_del = byte < 0x20 || byte == 0x7f;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8; C2 never continues another sequence, so
        // the pair is a C1 control wherever it stands.
        bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                  (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        if (!c0_or_del && !c1)
            continue;
        out.append(text, plain_from, i - plain_from);
        if (c0_or_del) {
            out += "\\x";
            append_hex_byte(out, byte);
        } else {
            out += "\\u{";
            append_hex_byte(out, static_cast<unsigned char>(text[++i]));
            out += '}';
        }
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
