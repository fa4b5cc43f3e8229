#pragma once

#include <string>
#include <string_view>

// Strict UTF-8: overlong forms, surrogates and code points past U+10FFFF are refused as well.
bool is_valid_utf8(std::string_view text);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD, one
// replacement per maximal invalid subpart (as the Unicode standard recommends and browsers do).
std::string repair_utf8(std::string_view text);
