// The part of a file that a Range and an If-Range field choose. Whatever the fields hold and
// however long the file: a part lies within the file and never holds more bytes than were asked
// for; asking again for exactly that part gives it again; a second range turns any answer into
// the whole file; and a validator that does not hold does too.
//
// Input: a byte that is the file's length (0 to 127), or, from 0x80 on, followed by eight bytes of
// a length in little-endian order; then the Range value, and after a line feed the If-Range
// value.

#include "fuzz_check.hpp"
#include "local_response/byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

constexpr std::string_view CURRENT_ETAG = "\"9f86d081884c7d659a2feaa0\"";

// A number as the fuzzer reads it, independently of the parser; nothing when it does not fit,
// which leaves a check that needs it out.
std::optional<std::uint64_t> number(std::string_view digits)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The one "a-b", "a-" or "-n" that a value which chose a part or a 416 must have held: the text
// after "=" without the blanks and commas around it, cut at its dash.
std::pair<std::string_view, std::string_view> asked(std::string_view range)
{
    std::string_view element = range.substr(range.find('=') + 1);
    element.remove_prefix(std::min(element.find_first_not_of(" \t,"), element.size()));
    element = element.substr(0, element.find_last_not_of(" \t,") + 1);
    const auto dash = element.find('-');
    return {element.substr(0, dash), element.substr(dash + 1)};
}

bool same_choice(const RangeChoice& a, const RangeChoice& b)
{
    const auto* part_a = std::get_if<ByteRange>(&a);
    const auto* part_b = std::get_if<ByteRange>(&b);
    if (part_a && part_b)
        return part_a->first == part_b->first && part_a->length == part_b->length;
    return a.index() == b.index();
}

void check_part(std::string_view range, std::uint64_t size, const ByteRange& part)
{
    require(part.length >= 1, "a part is never empty", range);
    require(part.first < size && part.length <= size - part.first, "a part lies within the file",
            range);
    const auto [from, to] = asked(range);
    if (from.empty()) {
        require(part.first + part.length == size, "a suffix ends at the end of the file", range);
        if (auto n = number(to))
            require(part.length <= *n, "a suffix is never longer than asked", range);
    } else {
        auto first = number(from);
        require(first && part.first == *first, "a part starts where it was asked to", range);
        if (auto last = number(to)) {
            require(*last >= *first, "a part is never asked for by a range that ends first", range);
            // Counted without the +1, which overflows for a last byte of 2^64 - 1.
            require(part.length - 1 <= *last - *first, "a part never ends after its last byte",
                    range);
        }
    }
    const std::string exact =
        "bytes=" + std::to_string(part.first) + "-" + std::to_string(part.first + part.length - 1);
    const auto again = choose_range(exact, size);
    const auto* same = std::get_if<ByteRange>(&again);
    require(same && same->first == part.first && same->length == part.length,
            "asking for exactly the part gives it again", range);
}

void check_unsatisfiable(std::string_view range, std::uint64_t size)
{
    const auto [from, to] = asked(range);
    if (from.empty()) {
        auto n = number(to);
        require(n && *n == 0, "only an empty suffix is unsatisfiable", range);
    } else if (auto first = number(from)) {
        require(*first >= size, "only a start past the end is unsatisfiable", range);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::uint64_t length = data[0];
    std::size_t at = 1;
    if (data[0] >= 0x80) {
        if (size < 9)
            return 0;
        length = 0;
        for (int i = 8; i >= 1; --i)
            length = length << 8 | data[i];
        length &= INT64_MAX; // the longest file a length in off_t can describe
        at = 9;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + at, size - at);
    const auto line_end = text.find('\n');
    const std::string_view range = text.substr(0, line_end);
    std::optional<std::string_view> if_range;
    if (line_end != std::string_view::npos)
        if_range = text.substr(line_end + 1);

    const RangeChoice choice = choose_range(range, length);
    if (const auto* part = std::get_if<ByteRange>(&choice))
        check_part(range, length, *part);
    if (std::holds_alternative<Unsatisfiable>(choice))
        check_unsatisfiable(range, length);
    if (!std::holds_alternative<WholeFile>(choice)) {
        const std::string two = std::string(range) + ",0-0";
        require(std::holds_alternative<WholeFile>(choose_range(two, length)),
                "a second range asks for the whole file", range);
    }

    if (if_range) {
        const bool holds = if_range_holds(*if_range, CURRENT_ETAG);
        std::string_view value = *if_range;
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        value = value.substr(0, value.find_last_not_of(" \t") + 1);
        require(!holds || value == CURRENT_ETAG, "only the current entity tag holds", *if_range);
        const RangeChoice asked_with =
            choose_range(RangeRequest{range, if_range}, length, CURRENT_ETAG);
        if (!holds)
            require(std::holds_alternative<WholeFile>(asked_with),
                    "a validator that does not hold asks for the whole file", *if_range);
        else
            require(same_choice(asked_with, choice), "a validator that holds changes nothing",
                    *if_range);
    }
    return 0;
}
