#pragma once

#include <string>
#include <string_view>

// One escaper per destination: each makes arbitrary file-system text safe for exactly one
// place in a listing page, and none of them is safe anywhere else.

// Text between HTML tags or inside a quoted attribute: & < > " ' become character references.
std::string escape_html_text(std::string_view text);

// A URL path: unreserved characters (A-Z a-z 0-9 - . _ ~) and "/" stay, every other byte
// becomes %XX, so "#", "?" and "%" in a name cannot end or reinterpret the path.
std::string percent_encode_path(std::string_view path);

// Appends `text` to `out` as a quoted JSON string that may stand inside a <script> element: the
// usual JSON escapes, and < > & as \u003c \u003e \u0026 so that no "</script>" or "<!--" can
// appear in the element.
void append_json_in_script(std::string& out, std::string_view text);
