// The listing page from arbitrary names, sizes and request paths. Names reach the page only as
// JSON data inside its script, and the path only as escaped text and a percent-encoded link, so
// whatever they hold:
//  - the page has exactly as many "<", ">", '"' and "'" outside the rows as the page of the
//    serving directory with no rows (nothing from a name or path opens a tag or ends an
//    attribute);
//  - the rows text holds no "<", ">", "&" and no raw control character, is valid UTF-8, stands on
//    its own line after "const rows = ", and reads back as JSON to exactly the rows;
//  - the ZIP link's path holds only characters that need no quoting in an attribute.

#include "fuzz_check.hpp"
#include "html/html.hpp"
#include "html/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Rows per page: enough for every kind of row to meet every other.
constexpr std::size_t MAX_ROWS = 64;
// Counts bytes drawn from the input, for the path and for each name alike; the path's leading "/"
// and a directory's trailing "/" come on top.
constexpr std::size_t MAX_NAME = 300;
// The line break and the indentation are part of the match, so the rows are found only at the
// start of a line. The page's script must keep exactly this whitespace, or every input fails.
constexpr std::string_view ROWS_PREFIX = "\n        const rows = ";

// The lead byte takes the top bits and each further byte the next six: 0x20AC becomes E2 82 AC.
// Nothing here refuses surrogates; string() has to do that before it calls.
void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A strict reader of exactly the JSON the rows are: [[bool,"text","text"],...].
class RowsReader {
public:
    // Keeps only a view, so the text must outlive the reader. The position is never rewound, which
    // makes a reader good for one read().
    explicit RowsReader(std::string_view text) : text_(text) {}

    // The empty array is settled first because the loop demands a row after "[" and after each
    // comma, so "[[...],]" is refused. No whitespace is skipped anywhere, and anything left after
    // the last "]" is a failure too.
    std::optional<std::vector<DirectoryFile>> read()
    {
        std::vector<DirectoryFile> rows;
        if (!take('['))
            return std::nullopt;
        if (take(']'))
            return at_end() ? std::optional(rows) : std::nullopt;
        do {
            DirectoryFile row;
            if (!take('['))
                return std::nullopt;
            if (take_word("true"))
                row.is_dir = true;
            else if (!take_word("false"))
                return std::nullopt;
            // A failure carries forward: without a size, no name is read and `name` stays empty,
            // so testing `name` alone also covers `size` before both are dereferenced.
            auto size = take(',') ? string() : std::nullopt;
            auto name = size && take(',') ? string() : std::nullopt;
            if (!name || !take(']'))
                return std::nullopt;
            row.file_size = std::move(*size);
            row.file_name = std::move(*name);
            rows.push_back(std::move(row));
        } while (take(','));
        if (!take(']') || !at_end())
            return std::nullopt;
        return rows;
    }

private:
    bool at_end() const { return at_ == text_.size(); }

    // Moves on only when the character matches, which lets read() try "]" first and then go on to
    // a row from the same place.
    bool take(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // Near the end substr gives a shorter piece, which compares unequal, so a word cut short is
    // refused without reading past the text.
    bool take_word(std::string_view word)
    {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // Builds the value from the high digit down: "20ac" goes 0x2, 0x20, 0x20A, 0x20AC. A bad digit
    // leaves the position moved, which does no harm as the whole read then fails.
    std::optional<std::uint32_t> hex4()
    {
        if (text_.size() - at_ < 4)
            return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[at_++];
            v *= 16;
            if (c >= '0' && c <= '9')
                v += static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v += static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v += static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"')
                return out;
            // Without the cast, a signed char would make the bytes of multi-byte UTF-8 negative
            // and have them refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            // Bytes from 0x80 up are copied unchecked; the caller tests the whole text for valid
            // UTF-8 before it is read.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ == text_.size())
                return std::nullopt;
            switch (text_[at_++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto cp = hex4();
                if (!cp)
                    return std::nullopt;
                // A code point past 0xFFFF is written as two escapes, ten bits in each. For d83d
                // and de00: 0x3D << 10 is 0xF400, the low part is 0x200, and with 0x10000 that
                // gives 0x1F600.
                if (*cp >= 0xD800 && *cp < 0xDC00) {
                    if (!take('\\') || !take('u'))
                        return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return std::nullopt;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*cp >= 0xDC00 && *cp < 0xE000) {
                    // A low half with no high half before it stands for no character and has no
                    // UTF-8 form.
                    return std::nullopt;
                }
                append_utf8(out, *cp);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        // The text ran out before the closing quote.
        return std::nullopt;
    }

    std::string_view text_;
    // Never exceeds text_.size(); hex4()'s subtraction and take_word()'s substr both depend on
    // that.
    std::size_t at_ = 0;
};

struct Markup {
    std::size_t lt = 0, gt = 0, dquote = 0, squote = 0;
    bool operator==(const Markup&) const = default;
};

// Only totals are compared, not positions, so pages whose paths differ in length can still be
// equal.
Markup count_markup(std::string_view page)
{
    return {static_cast<std::size_t>(std::count(page.begin(), page.end(), '<')),
            static_cast<std::size_t>(std::count(page.begin(), page.end(), '>')),
            static_cast<std::size_t>(std::count(page.begin(), page.end(), '"')),
            static_cast<std::size_t>(std::count(page.begin(), page.end(), '\''))};
}

// The page with its rows text cut out, after checking that the rows stand where the script reads
// them.
std::string without_rows(const std::string& page, const std::string& rows_json)
{
    const std::string line = std::string(ROWS_PREFIX) + rows_json + "\n";
    const auto script = page.find("<script");
    require(script != std::string::npos, "the page has its script", rows_json);
    // The search starts at the script, so a path that spells out the same prefix earlier in the
    // page is not taken for the rows.
    const auto at = page.find(ROWS_PREFIX, script);
    require(at != std::string::npos && page.compare(at, line.size(), line) == 0,
            "the rows stand on their own line in the script", rows_json);
    std::string rest = page;
    // The rows' own quotes would upset the count, so exactly their length is cut and the prefix
    // stays.
    rest.erase(at + ROWS_PREFIX.size(), rows_json.size());
    return rest;
}

// "%" passes wherever it stands; whether two hex digits follow is not looked at.
bool is_plain_url_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool show_html = input.ConsumeBool();
    const std::string path = "/" + input.ConsumeRandomLengthString(MAX_NAME);
    std::vector<DirectoryFile> rows;
    // An input that is used up early gives a page with no rows, so the empty array is covered as
    // well.
    while (input.remaining_bytes() > 0 && rows.size() < MAX_ROWS) {
        DirectoryFile row;
        row.is_dir = input.ConsumeBool();
        if (!row.is_dir)
            row.file_size = format_file_size(input.ConsumeIntegral<std::uint64_t>());
        // As the scan makes them: names repaired to UTF-8, a directory's ending in "/".
        row.file_name = repair_utf8(input.ConsumeRandomLengthString(MAX_NAME));
        if (row.is_dir)
            row.file_name += '/';
        rows.push_back(std::move(row));
    }

    const std::string rows_json = build_rows_json(rows);
    for (char c : rows_json) {
        require(c != '<' && c != '>' && c != '&', "the rows hold no < > &", rows_json);
        require(static_cast<unsigned char>(c) >= 0x20, "the rows hold no control character",
                rows_json);
    }
    require(is_valid_utf8(rows_json), "the rows are UTF-8", rows_json);
    auto read_back = RowsReader(rows_json).read();
    require(read_back.has_value(), "the rows are JSON", rows_json);
    // Must come before the loop, which indexes what was read back by the positions in `rows`.
    require(read_back->size() == rows.size(), "the rows read back in full", rows_json);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& got = (*read_back)[i];
        require(got.is_dir == rows[i].is_dir && got.file_size == rows[i].file_size &&
                    got.file_name == rows[i].file_name,
                "every row reads back as it was", rows_json);
    }

    const std::string page = build_html2(path, rows, show_html);
    // Built with the same show_html, so that the flag cannot account for a difference in the
    // counts.
    const std::string empty_page = build_html2("/", {}, show_html);
    require(count_markup(without_rows(page, rows_json)) ==
                count_markup(without_rows(empty_page, build_rows_json({}))),
            "nothing from a name or the path adds markup or ends an attribute", path);

    // The "*" belongs to the prefix because is_plain_url_char would refuse it. With the link at
    // 100 and the closing quote at 116, the 11 characters of the prefix leave the five from 111,
    // such as "a%20b".
    constexpr std::string_view ZIP_LINK = "<a href=\"/*";
    const auto link = page.find(ZIP_LINK);
    require(link != std::string::npos, "the page links its ZIP archive", path);
    const auto link_end = page.find('"', link + ZIP_LINK.size());
    const std::string_view href(page.data() + link + ZIP_LINK.size(),
                                link_end - link - ZIP_LINK.size());
    require(std::all_of(href.begin(), href.end(), is_plain_url_char),
            "the ZIP link's path is percent-encoded", path);
    return 0;
}
