#include "html/utf8.hpp"

#include <cstddef>

#include <boost/locale/utf.hpp>

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`, or of its maximal invalid
// subpart (at least 1) with `valid` set to false.
std::size_t utf8_sequence_length(std::string_view text, bool& valid)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    valid = true;
    if (lead < 0x80)
        return 1;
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
        valid = false;
        return 1;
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
    valid = length == continuation + 1;
    return length;
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
    using utf = boost::locale::utf::utf_traits<char>;
    auto p = text.begin();
    while (p != text.end()) {
        auto c = utf::decode(p, text.end());
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
            return false;
    }
    return true;
}

std::string repair_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        bool valid = true;
        const std::size_t length = utf8_sequence_length(text, valid);
        if (valid)
            out.append(text.substr(0, length));
        else
            out += REPLACEMENT_CHARACTER;
        text.remove_prefix(length);
    }
    return out;
}
