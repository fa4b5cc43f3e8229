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
        // Bidirectional controls as code points, the Trojan Source name first.
        {"/\xe2\x80\xaetxt.exe", "/\\u{202e}txt.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"p\xe2\x81\xa6q\xe2\x81\xa7r\xe2\x81\xa8s\xe2\x81\xa9\n",
         "p\\u{2066}q\\u{2067}r\\u{2068}s\\u{2069}\\x0a"},
        // Their neighbours U+2029, U+202F, U+2065 and U+206A, the marks U+200E and U+200F, and
        // other characters that begin with E2 stay.
        {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8e\xe2\x80\x8f \xe2\x86\x92",
         "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8e\xe2\x80\x8f \xe2\x86\x92"},
        // Bytes that are not UTF-8 pass unless they are C0 or DEL.
        {"\xff\xfe\x80", "\xff\xfe\x80"},
        {"end\xc2", "end\xc2"},
        {"\xc2\x1b", "\xc2\\x1b"},
        {"\xe0\xc2\x80", "\xe0\\u{80}"},
        {"end\xe2\x80", "end\xe2\x80"},
        {"\xe2\x80\x1b\xe2\xc2\x85", "\xe2\x80\\x1b\xe2\\u{85}"},
        {"\xe2\xe2\x80\xae", "\xe2\\u{202e}"},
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
