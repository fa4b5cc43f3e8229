#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The bytes the logger writes to the operator's terminal. Every function appends to `out`, so
// that the output of many messages can leave in one write.

enum class MessageKind { Error, Info, Request };

// NO_COLOR with a non-empty value asks for no colours (https://no-color.org).
bool no_color_from_env();

// Appends `text` with control characters made visible, so that a request path cannot move the
// cursor, clear the screen or start a second line in the terminal or the log file: C0 controls
// and DEL become \xHH, the C1 code points U+0080..U+009F become \u{HH}. Nor can it reorder what
// the operator reads (the Trojan Source trick): the bidirectional embeddings, overrides and
// isolates U+202A..U+202E and U+2066..U+2069 become \u{HHHH}. Anything else, invalid UTF-8
// included, passes as it is.
void escape_for_terminal(std::string& out, std::string_view text);

void append_status_text(std::string& out, std::uint32_t total_requests,
                        std::uint32_t current_requests, std::uint64_t bytes_per_second);

// Rewrites the status line, which stands on the line above the cursor, in place.
void append_tick_redraw(std::string& out, std::string_view status, bool no_color);

// Puts a fresh status line on the cursor's line, replaces the old status line above it with the
// message and leaves the cursor on the empty line below the fresh one. `text` is already escaped.
void append_message_output(std::string& out, MessageKind kind, std::string_view text,
                           std::string_view status, bool no_color);
