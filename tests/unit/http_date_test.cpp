/*
 * Checks that times in seconds since 1970 turn into HTTP date text and back. Fixed pairs of number
 * and text pin each direction by itself, and a round trip then feeds the formatter's output to the
 * parser. The parser also takes the current time, which matters only where a year has two digits.
 */
#include "local_response/http_date.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

TEST(FormatHttpDate, WritesImfFixdateInGmt)
{
    EXPECT_EQ(format_http_date(0).view(), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(784111777).view(), "Sun, 06 Nov 1994 08:49:37 GMT");
    // 2000 is a leap year because 400 divides it; a rule that skipped every century would print 01
    // Mar here.
    EXPECT_EQ(format_http_date(951782400).view(), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Lies past 2147483647, so a time cut to 32 signed bits would fail here.
    EXPECT_EQ(format_http_date(4102444799).view(), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// With NOW at the start of 2027 the limit is 2077: 77 is read as 2077, but 78 as 1978 and 94 as
// 1994.
TEST(ParseHttpDate, ReadsTheThreeFormsAndNothingElse)
{
    // A day of 2027, from which two-digit years are read.
    constexpr std::time_t NOW = 1798761600;
    struct Case {
        std::string_view text;
        // Empty means refused. Zero cannot stand for that, since it is the valid time of 1 January
        // 1970.
        std::optional<std::time_t> time;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // A leap second is the first second of the next minute.
        {"Thu, 31 Dec 2099 23:59:60 GMT", 4102444800},
        // Two-digit years: the latest not more than 50 years ahead.
        {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000},
        {"Friday, 01-Jan-77 00:00:00 GMT", 3376684800},
        {"Sunday, 01-Jan-78 00:00:00 GMT", 252460800},
        // Days no month has, and fields out of their range.
        {"Tue, 29 Feb 2100 00:00:00 GMT", std::nullopt},
        {"Wed, 31 Apr 2020 00:00:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        // The grammar's names are case-sensitive, its spaces and digits exact.
        {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun Nov   6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    // A failed row prints its text and the loop goes on to the others.
    for (const auto& c : cases)
        EXPECT_EQ(parse_http_date(c.text, NOW), c.time) << c.text;
}

TEST(ParseHttpDate, ReadsWhatItWrites)
{
    // The current time can be 0 even for 2099, because the written form has a four-digit year.
    for (std::time_t t : {std::time_t{0}, std::time_t{784111777}, std::time_t{4102444799}})
        EXPECT_EQ(parse_http_date(format_http_date(t).view(), 0), t);
}
