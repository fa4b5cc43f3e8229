#include "local_response/byte_range.hpp"

#include "local_response/field_value.hpp"

#include <algorithm>
#include <charconv>

#include <boost/beast/core/string.hpp>

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a run of digits; UINT64_MAX when it does not fit, a position past the end of any
// file.
std::uint64_t saturated_value(std::string_view digits)
{
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Whether the number `a` is smaller than `b`, both runs of digits of any length: two numbers
// past 2^64 are still told apart.
bool is_less(std::string_view a, std::string_view b)
{
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// One range as written: "a-b" and "a-" have `first`, "-n" has only `last`.
struct RangeText {
    std::string_view first;
    std::string_view last;
};

std::optional<RangeText> parse_range_text(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    RangeText written{text.substr(0, dash), text.substr(dash + 1)};
    if (written.first.empty())
        return is_digits(written.last) ? std::optional(written) : std::nullopt;
    if (!is_digits(written.first) || (!written.last.empty() && !is_digits(written.last)))
        return std::nullopt;
    return written;
}

RangeChoice choose_for_text(const RangeText& written, std::uint64_t size)
{
    if (written.first.empty()) {
        const std::uint64_t suffix = saturated_value(written.last);
        if (suffix == 0)
            return Unsatisfiable{};
        if (size == 0)
            return WholeFile{};
        const std::uint64_t length = std::min(suffix, size);
        return ByteRange{size - length, length};
    }
    // A range that ends before it starts is not a range at all: the field is ignored.
    if (!written.last.empty() && is_less(written.last, written.first))
        return WholeFile{};
    const std::uint64_t first = saturated_value(written.first);
    if (first >= size)
        return Unsatisfiable{};
    const std::uint64_t last =
        written.last.empty() ? size - 1 : std::min(saturated_value(written.last), size - 1);
    return ByteRange{first, last - first + 1};
}

} // namespace

RangeChoice choose_range(std::string_view range, std::uint64_t size)
{
    range = trim_ows(range);
    const auto equals = range.find('=');
    if (equals == std::string_view::npos ||
        !boost::beast::iequals(range.substr(0, equals), "bytes"))
        return WholeFile{};
    std::optional<RangeText> only;
    std::string_view rest = range.substr(equals + 1);
    for (;;) {
        const auto comma = rest.find(',');
        // A list may hold empty elements ("0-9, ,"), which count for nothing.
        if (auto element = trim_ows(rest.substr(0, comma)); !element.empty()) {
            if (only)
                return WholeFile{};
            only = parse_range_text(element);
            if (!only)
                return WholeFile{};
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (!only)
        return WholeFile{};
    return choose_for_text(*only, size);
}

bool if_range_holds(std::string_view if_range, std::string_view etag)
{
    return trim_ows(if_range) == etag;
}

RangeChoice choose_range(const RangeRequest& ask, std::uint64_t size, std::string_view etag)
{
    if (!ask.range)
        return WholeFile{};
    if (ask.if_range && !if_range_holds(*ask.if_range, etag))
        return WholeFile{};
    return choose_range(*ask.range, size);
}

void ContentRangeText::append(std::string_view text)
{
    const std::size_t n = std::min(text.size(), CAPACITY - size_);
    std::copy_n(text.data(), n, bytes_.data() + size_);
    size_ += n;
}

void ContentRangeText::append(std::uint64_t number)
{
    // Room for any number is left by CAPACITY.
    const auto end = std::to_chars(bytes_.data() + size_, bytes_.data() + CAPACITY, number).ptr;
    size_ = static_cast<std::size_t>(end - bytes_.data());
}

ContentRangeText content_range(ByteRange part, std::uint64_t size)
{
    ContentRangeText text;
    text.append("bytes ");
    text.append(part.first);
    text.append("-");
    text.append(part.first + part.length - 1);
    text.append("/");
    text.append(size);
    return text;
}

ContentRangeText unsatisfied_range(std::uint64_t size)
{
    ContentRangeText text;
    text.append("bytes */");
    text.append(size);
    return text;
}
