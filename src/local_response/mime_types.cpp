/*
 * Chooses a content type from a file name: content_type_for cuts out the extension, and
 * find_mime_type lowercases it on the stack and binary-searches the table, which must be sorted by
 * lowercase extension.
 */
#include "local_response/mime_types.hpp"

#include "local_response/mime_table.hpp"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view DOWNLOAD_TYPE = "application/octet-stream";
constexpr std::string_view FALLBACK_TYPE = "text/plain";

} // namespace

std::optional<std::string_view> find_mime_type(std::string_view extension)
{
    // The upper bound keeps the copy below inside its fixed buffer.
    if (extension.empty() || extension.size() > MIME_EXTENSION_MAX)
        return std::nullopt;
    std::array<char, MIME_EXTENSION_MAX> lower;
    std::transform(extension.begin(), extension.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::string_view key(lower.data(), extension.size());

    auto table = mime_table();
    auto it =
        std::lower_bound(table.begin(), table.end(), key,
                         [](const MimeEntry& e, std::string_view k) { return e.extension < k; });
    // lower_bound may stop at the next larger extension, so equality is checked.
    if (it == table.end() || it->extension != key)
        return std::nullopt;
    return it->type;
}

std::string_view content_type_for(std::string_view path, bool show_html)
{
    if (!show_html)
        return DOWNLOAD_TYPE;
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // "a.tar.gz" looks up "gz", ".profile" falls back here, and "name." falls back through the
    // empty extension.
    if (dot == std::string_view::npos || dot == 0)
        return FALLBACK_TYPE;
    return find_mime_type(name.substr(dot + 1)).value_or(FALLBACK_TYPE);
}
