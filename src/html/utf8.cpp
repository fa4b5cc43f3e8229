#include "html/utf8.hpp"

#include <cstddef>

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The sequence at the start of a non-empty text: a valid UTF-8 sequence, or a maximal invalid
// subpart (at least one byte), which repair_utf8 replaces by one U+FFFD. Both functions decode
// with it, so a text is valid exactly when repairing leaves it as it is.
struct Sequence {
    std::size_t length;
    bool is_valid;
};

Sequence first_sequence(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return {1, true};
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t length = 1;
    while (length <= continuation && length < text.size()) {
        const auto c = static_cast<unsigned char>(text[length]);
        if (c < low || c > high)
            break;
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {length, length == continuation + 1};
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        const Sequence sequence = first_sequence(text);
        if (!sequence.is_valid)
            return false;
        text.remove_prefix(sequence.length);
    }
    return true;
}

std::string repair_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Sequence sequence = first_sequence(text);
        if (sequence.is_valid)
            out.append(text.substr(0, sequence.length));
        else
            out += REPLACEMENT_CHARACTER;
        text.remove_prefix(sequence.length);
    }
    return out;
}
