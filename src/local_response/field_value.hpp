#pragma once

#include <string_view>

// The parts of a field value that every field's grammar shares.

// Whether `c` is optional white space of a field's value, a space or a tab.
inline bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// `text` without the optional white space (spaces and tabs) that may stand around a field value
// and around each element of a list.
inline std::string_view trim_ows(std::string_view text)
{
    while (!text.empty() && is_ows(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back()))
        text.remove_suffix(1);
    return text;
}
