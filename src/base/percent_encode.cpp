/*
 * Percent-encodes text byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "base/percent_encode.hpp"

void append_percent_encoded(std::string& out, std::string_view text, const KeptBytes& kept)
{
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    for (char c : text) {
        // Unsigned, or bytes from 0x80 up could index HEX negatively; 0xE9 gives "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if (kept.keeps(byte)) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
}
