#include "logger/terminal_output.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(EscapeForTerminal, MakesControlCharactersVisibleAndLeavesTheRest)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", ""},
        {"GET /index.html 200", "GET /index.html 200"},
        {"/a\nfake line", "/a\\x0afake line"},
        {"/\x1b[2Jx", "/\\x1b[2Jx"},
        {"\r\t\x7f", "\\x0d\\x09\\x7f"},
        {"a\0b"sv, "a\\x00b"},
        {"\x1f \x20", "\\x1f  "},
        // C1 controls as code points, whatever stands around them.
        {"\xc2\x80", "\\u{80}"},
        {"x\xc2\x9by\xc2\x9f", "x\\u{9b}y\\u{9f}"},
        {"\xc2\x85\n", "\\u{85}\\x0a"},
        // The neighbours of the C1 range and other characters stay.
        {"\xc2\xa0 \xc3\x80 \xe2\x9a\xa0\xef\xb8\x8f \xc3\xa9",
         "\xc2\xa0 \xc3\x80 \xe2\x9a\xa0\xef\xb8\x8f \xc3\xa9"},
        // Bytes that are not UTF-8 pass unless they are C0 or DEL.
        {"\xff\xfe\x80", "\xff\xfe\x80"},
        {"end\xc2", "end\xc2"},
        {"\xc2\x1b", "\xc2\\x1b"},
        {"\xe0\xc2\x80", "\xe0\\u{80}"},
        // A backslash is not itself escaped: the escapes are for the eye, not for parsing.
        {"\\x41", "\\x41"},
    };
    for (const auto& c : cases) {
        std::string out = "kept:";
        escape_for_terminal(out, c.text);
        EXPECT_EQ(out, "kept:" + std::string(c.expected)) << testing::PrintToString(c.text);
    }
}

TEST(NoColorFromEnv, OnlyANonEmptyValueTurnsColoursOff)
{
    ::unsetenv("NO_COLOR");
    EXPECT_FALSE(no_color_from_env());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_FALSE(no_color_from_env());
    ::setenv("NO_COLOR", "0", 1);
    EXPECT_TRUE(no_color_from_env());
    ::unsetenv("NO_COLOR");
}
