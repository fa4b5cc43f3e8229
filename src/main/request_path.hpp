#pragma once

#include <optional>
#include <string>
#include <string_view>

// How a request target maps onto the serving directory. Pure functions of text: nothing here
// touches the filesystem.

// The path of a request target without its query: the target itself up to "?" in origin form,
// the path of a full URL ("/" when it has none), "*" for OPTIONS *, and empty for the
// authority form of CONNECT, which names no path at all.
std::string_view request_path(std::string_view target);

// Everything after the first "?", undecoded; absent when the target has no "?".
std::optional<std::string_view> request_query(std::string_view target);

// Replaces every "%" followed by two hex digits with that byte and leaves any other "%" as it
// stands; "+" stays "+". Empty when the bytes it yields are not valid UTF-8, which no file the
// server lists can be named.
std::string percent_decode(std::string_view path);

// Whether a file is shown in the browser rather than offered as a download: a substring test on
// the raw query, so that it also holds among other parameters. `html_by_default` (--html) turns
// the question around.
bool wants_html(std::optional<std::string_view> query, bool html_by_default);

// The decoded path relative to the serving directory: without its first character, "." when
// nothing is left.
std::string_view local_path(std::string_view decoded);

// True when `local` can only name something below the serving directory: it is relative and no
// component of it is "..".
bool stays_inside(std::string_view local);

// For a local path beginning with "*", the directory whose ZIP archive is asked for: "." for
// "*" and "*/", the rest after "*/" otherwise. Absent when "*" is followed by anything but "/",
// a form the listing page never links to.
std::optional<std::string_view> zip_directory(std::string_view local);
