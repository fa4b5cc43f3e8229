#pragma once

#include <optional>
#include <string_view>

// The media type the table lists first for a file extension (without its dot; letters in any
// case), or nothing when the table does not know the extension. Allocates nothing.
std::optional<std::string_view> find_mime_type(std::string_view extension);

// The "content-type" a file named by `path` is sent with. A download unless `show_html`; shown,
// the type of the extension of the last component, or text/plain when there is no extension
// (a leading dot only marks a hidden file) or the table does not know it.
std::string_view content_type_for(std::string_view path, bool show_html);
