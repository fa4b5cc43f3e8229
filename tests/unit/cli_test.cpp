/*
 * Runs parse_port over a table of texts, where an empty optional marks a refusal: a value past
 * 65535, a blank, a minus sign or a second plus spoils the whole text, while leading zeros do not.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

TEST(ParsePort, AcceptsDigitsWithOptionalPlusUpTo65535)
{
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"08080", 8080},
        {"0", 0},
        {"65535", 65535},
        {"65536", {}},
        {"", {}},
        {"+", {}},
        {"-1", {}},
        {"80 ", {}},
        {" 80", {}},
        {"8 0", {}},
        {"abc", {}},
        {"++80", {}},
        {"0000000000080", 80},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port(c.text), c.port) << "'" << c.text << "'";
}
