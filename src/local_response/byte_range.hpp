#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Which part of a file a request is answered with, from its Range and If-Range fields. Pure
// functions of text and numbers: the caller supplies the file's length and entity tag, taken
// from the descriptor it sends from.

// `length` bytes from `first` on; never empty, never past the end of the file it was chosen for.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// 200 with every byte: no range was asked for, or the request is one that is answered whole.
struct WholeFile {};
// 416: the one range asked for starts at or past the end of the file.
struct Unsatisfiable {};
using RangeChoice = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// What a request says about the part it wants, its Range and If-Range values. The caller leaves
// out what cannot be trusted: a field sent twice, a range with two validators.
struct RangeRequest {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;
};

// The answer to a Range field value for a file of `size` bytes: one range ("bytes=a-b",
// "bytes=a-", "bytes=-n", the unit in any case) clamped to the file; the whole file for several
// ranges (no multipart answers, which overlapping ranges turn into an amplifier), for a value
// that does not parse, for another unit, and for a suffix of an empty file (no 206 can carry
// zero bytes). Numbers of any length are read: one past 2^64 is simply larger than any file.
RangeChoice choose_range(std::string_view range, std::uint64_t size);

// Whether an If-Range value lets the range through: only an entity tag that equals `etag`, the
// strong tag of the file as it is now (a weak one never does). A date never does: whether a date
// was strong can only be judged when it was handed out (a file rewritten within the same second
// keeps its date), and every answer that offers ranges carries the tag, which a client must send
// back instead. Anything else means the client's copy may be of another state of the file.
bool if_range_holds(std::string_view if_range, std::string_view etag);

// choose_range for a request, with its If-Range honoured: a validator that does not hold asks
// for the whole file.
RangeChoice choose_range(const RangeRequest& ask, std::uint64_t size, std::string_view etag);

// A "content-range" value, held in place: every part sent has one, mostly past what a std::string
// holds without allocating.
class ContentRangeText {
public:
    // "bytes ", three numbers of up to 20 digits, and the two marks between them.
    static constexpr std::size_t CAPACITY = 6 + 3 * 20 + 2;

    // Valid for as long as this value lives.
    std::string_view view() const { return {bytes_.data(), size_}; }

    void append(std::string_view text);
    void append(std::uint64_t number);

private:
    std::array<char, CAPACITY> bytes_{};
    std::size_t size_ = 0;
};

// The "content-range" value of a 206 with `part` of `size` bytes: "bytes first-last/size".
ContentRangeText content_range(ByteRange part, std::uint64_t size);

// The "content-range" value of a 416 for `size` bytes: "bytes */size".
ContentRangeText unsatisfied_range(std::uint64_t size);
