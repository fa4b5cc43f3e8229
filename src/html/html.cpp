#include "html/html.hpp"

#include "html/escape.hpp"
#include "html/listing_template.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

namespace {

// What a row adds to the rows text besides its two texts: `[false,"",""],`, escapes aside.
constexpr std::size_t ROW_JSON_OVERHEAD = 16;

// Longest size text: "18446744073.71 GB", for the largest count, well below this.
constexpr std::size_t SIZE_TEXT_CAPACITY = 32;

constexpr std::string_view INSERTION_POINT = "{}";
constexpr std::size_t LISTING_INSERTIONS = 7;

constexpr std::size_t count_insertion_points(std::string_view text)
{
    std::size_t count = 0;
    for (auto at = text.find(INSERTION_POINT); at != std::string_view::npos;
         at = text.find(INSERTION_POINT, at + INSERTION_POINT.size()))
        ++count;
    return count;
}

static_assert(count_insertion_points(LISTING_TEMPLATE) == LISTING_INSERTIONS,
              "every insertion point of the listing template gets exactly one value");

std::string with_two_decimals(double value, std::string_view unit)
{
    std::array<char, SIZE_TEXT_CAPACITY> buf{};
    // std::to_chars works on the exact binary value and rounds ties to even, independent of
    // the locale, which is the rounding the size texts promise.
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
    if (ec != std::errc{})
        return std::string(unit);
    std::string out(buf.data(), end);
    out += unit;
    return out;
}

std::string fill_template(std::string_view text,
                          const std::array<std::string_view, LISTING_INSERTIONS>& values)
{
    std::size_t size = text.size();
    for (auto value : values)
        size += value.size();
    std::string out;
    out.reserve(size);
    for (auto value : values) {
        const auto at = text.find(INSERTION_POINT);
        out.append(text.substr(0, at));
        out.append(value);
        text.remove_prefix(at + INSERTION_POINT.size());
    }
    out.append(text);
    return out;
}

} // namespace

std::string format_file_size(std::uint64_t bytes)
{
    if (bytes < 1000)
        return std::to_string(bytes) + " B";
    // A chain of divisions on the double, never one division by 10^6 or 10^9: the texts are
    // defined by these quotients, and the unit is chosen before rounding (999999 is 1000.00 KB).
    const double k = static_cast<double>(bytes) / 1000.0;
    if (k < 1000.0)
        return with_two_decimals(k, " KB");
    const double m = k / 1000.0;
    if (m < 1000.0)
        return with_two_decimals(m, " MB");
    return with_two_decimals(m / 1000.0, " GB");
}

std::string build_rows_json(const std::vector<DirectoryFile>& rows)
{
    std::size_t estimate = 2;
    for (const auto& row : rows)
        estimate += row.file_size.size() + row.file_name.size() + ROW_JSON_OVERHEAD;
    std::string out;
    out.reserve(estimate);
    out += '[';
    for (const auto& row : rows) {
        if (out.size() > 1)
            out += ',';
        out += row.is_dir ? "[true," : "[false,";
        append_json_in_script(out, row.file_size);
        out += ',';
        append_json_in_script(out, row.file_name);
        out += ']';
    }
    out += ']';
    return out;
}

std::string build_html2(std::string path, std::vector<DirectoryFile> rows, bool show_html)
{
    const std::string rows_json = build_rows_json(rows);
    rows = {}; // the rows are no longer needed once encoded; free them before the page grows
    return build_listing_page(path, rows_json, show_html);
}

std::string build_listing_page(std::string_view path, std::string_view rows_json, bool show_html)
{
    const std::string shown_path = escape_html_text(path);
    const std::string zip_path = percent_encode_path(path);
    const std::string_view flag = show_html ? "true" : "false";
    return fill_template(LISTING_TEMPLATE,
                         {shown_path, LISTING_STYLE, shown_path, zip_path, flag, flag, rows_json});
}
