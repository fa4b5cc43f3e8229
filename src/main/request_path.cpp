/*
 * Takes a request target apart and turns its path into one relative to the serving directory.
 * Apart from percent_decode, the functions that return text give views into their argument, which
 * must outlive them. Decoding comes before stays_inside, since "%2e%2e" reads as ".." only
 * afterwards.
 */
#include "main/request_path.hpp"

#include "html/utf8.hpp"

namespace {

// The value of a hex digit, or -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

} // namespace

std::string_view request_path(std::string_view target)
{
    std::string_view path = target.substr(0, target.find('?'));
    if (path.starts_with('/') || path == "*")
        return path;

    // Absolute form, "scheme://authority/path": the scheme starts with a letter.
    auto colon = path.find("://");
    if (colon == std::string_view::npos || colon == 0 ||
        !((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return {};
    for (char c : path.substr(0, colon))
        if (!is_scheme_char(c))
            return {};
    auto slash = path.find_first_of("/#", colon + 3);
    if (slash == std::string_view::npos || path[slash] != '/')
        return "/";
    return path.substr(slash);
}

std::optional<std::string_view> request_query(std::string_view target)
{
    auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return std::nullopt;
    return target.substr(mark + 1);
}

// Decodes once only: "%2541" becomes "%41", not "A". Empty means invalid UTF-8 or an empty path.
std::string percent_decode(std::string_view path)
{
    if (path.find('%') == std::string_view::npos)
        return is_valid_utf8(path) ? std::string(path) : std::string();

    // Any "%" that does not start a complete escape is copied as it stands, and copying goes on
    // right after it: "%zz", "%4" and "100%" keep their text.
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = hex_value(path[i + 1]);
            int low = hex_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a "/", which later steps treat as a separator.
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    if (!is_valid_utf8(out))
        return {};
    return out;
}

// The raw query is searched for the text anywhere, and only the value opposing the default counts.
bool wants_html(std::optional<std::string_view> query, bool html_by_default)
{
    if (html_by_default)
        return !(query && query->find("show_html=false") != std::string_view::npos);
    return query && query->find("show_html=true") != std::string_view::npos;
}

// "/a/b" gives "a/b" and "/" gives ".". Empty input gives "." too, so a failed decode has to be
// noticed before this call.
std::string_view local_path(std::string_view decoded)
{
    if (decoded.size() <= 1)
        return ".";
    return decoded.substr(1);
}

// Judges the text alone, without following links. "a/../b" is refused although it would end up
// inside; "a/..b" passes because only whole components count.
bool stays_inside(std::string_view local)
{
    // "//a" leaves local_path as "/a", an absolute path.
    if (local.starts_with('/'))
        return false;
    while (!local.empty()) {
        auto slash = local.find('/');
        if (local.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        local.remove_prefix(slash + 1);
    }
    return true;
}

std::optional<std::string_view> zip_directory(std::string_view local)
{
    if (local == "*" || local == "*/")
        return ".";
    if (local.size() < 2 || local[0] != '*' || local[1] != '/')
        return std::nullopt;
    return local.substr(2);
}
