#include "local_response/byte_range.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace {

// The outcome as text, so that a failing case shows what it got.
std::string describe(const RangeChoice& choice)
{
    if (std::holds_alternative<WholeFile>(choice))
        return "200";
    if (std::holds_alternative<Unsatisfiable>(choice))
        return "416";
    const auto& part = std::get<ByteRange>(choice);
    return "206 " + std::to_string(part.first) + "+" + std::to_string(part.length);
}

constexpr std::uint64_t FIVE_GIB = 5ULL << 30;

} // namespace

TEST(ChooseRange, OneRangeIsClampedToTheFileAndAnythingElseAsksForTheWholeFile)
{
    struct Case {
        std::string_view range;
        std::uint64_t size;
        std::string_view answer;
    };
    const Case cases[] = {
        // The three forms, at the first and the last byte.
        {"bytes=0-0", 1000, "206 0+1"},
        {"bytes=999-999", 1000, "206 999+1"},
        {"bytes=999-", 1000, "206 999+1"},
        {"bytes=-1", 1000, "206 999+1"},
        {"bytes=0-", 1000, "206 0+1000"},
        {"bytes=10-19", 1000, "206 10+10"},
        // Past the end: a last position is cut to the file, a start is unsatisfiable.
        {"bytes=0-999", 1000, "206 0+1000"},
        {"bytes=500-5000", 1000, "206 500+500"},
        {"bytes=1000-", 1000, "416"},
        {"bytes=1000-1000", 1000, "416"},
        {"bytes=-1000", 1000, "206 0+1000"},
        {"bytes=-5000", 1000, "206 0+1000"},
        {"bytes=-0", 1000, "416"},
        // An empty file has no byte to start at, and no 206 can carry nothing.
        {"bytes=0-", 0, "416"},
        {"bytes=0-0", 0, "416"},
        {"bytes=-5", 0, "200"},
        {"bytes=-0", 0, "416"},
        // Numbers of any length.
        {"bytes=18446744073709551615-", 1000, "416"},
        {"bytes=18446744073709551616-", 1000, "416"},
        {"bytes=0-18446744073709551616", 1000, "206 0+1000"},
        {"bytes=-99999999999999999999999", 1000, "206 0+1000"},
        {"bytes=99999999999999999998-99999999999999999999", 1000, "416"},
        {"bytes=99999999999999999999-99999999999999999998", 1000, "200"},
        {"bytes=0000000000000000000000000001-0000000000000000000000000002", 1000, "206 1+2"},
        // Past 4 GiB.
        {"bytes=4294967296-4294967305", FIVE_GIB, "206 4294967296+10"},
        {"bytes=-10", FIVE_GIB, "206 5368709110+10"},
        {"bytes=5368709119-", FIVE_GIB, "206 5368709119+1"},
        {"bytes=5368709120-", FIVE_GIB, "416"},
        // The unit in any case, blanks around the list's elements, empty elements.
        {"BYTES=1-2", 1000, "206 1+2"},
        {"Bytes=1-2", 1000, "206 1+2"},
        {" bytes=1-2\t", 1000, "206 1+2"},
        {"bytes= 1-2 ", 1000, "206 1+2"},
        {"bytes=1-2, ,", 1000, "206 1+2"},
        {"bytes=,1-2", 1000, "206 1+2"},
        // Several ranges, even the same one twice or a satisfiable one beside one that is not.
        {"bytes=0-1,2-3", 1000, "200"},
        {"bytes=0-1,0-1", 1000, "200"},
        {"bytes=0-,-1", 1000, "200"},
        {"bytes=5000-,0-1", 1000, "200"},
        {"bytes=0-1,junk", 1000, "200"},
        // Not a range.
        {"", 1000, "200"},
        {"bytes", 1000, "200"},
        {"bytes=", 1000, "200"},
        {"bytes=,", 1000, "200"},
        {"bytes=-", 1000, "200"},
        {"bytes=5-4", 1000, "200"},
        {"bytes=1-2-3", 1000, "200"},
        {"bytes=--1", 1000, "200"},
        {"bytes=+1-2", 1000, "200"},
        {"bytes=0x10-", 1000, "200"},
        {"bytes=1 -2", 1000, "200"},
        {"bytes=0-1;x", 1000, "200"},
        {"bytes =0-1", 1000, "200"},
        {"bytes=\xd9\xa1-2", 1000, "200"},
        {"items=0-1", 1000, "200"},
        {"bytes:0-1", 1000, "200"},
        {"0-1", 1000, "200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(choose_range(c.range, c.size)), c.answer)
            << "'" << c.range << "' of " << c.size;
}

TEST(IfRange, HoldsOnlyForTheEntityTagOfTheFileAsItIs)
{
    const std::string_view etag = "\"1-2-3\"";
    struct Case {
        std::string_view if_range;
        bool holds;
    };
    const Case cases[] = {
        {"\"1-2-3\"", true},
        {" \"1-2-3\" ", true},
        {"W/\"1-2-3\"", false},
        {"\"1-2-4\"", false},
        {"\"1-2-3", false},
        {"1-2-3", false},
        {"\"1-2-3\", \"1-2-3\"", false},
        {"Tue, 15 Dec 2026 04:06:14 GMT", false}, // the file's own date: it may be of two states
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(if_range_holds(c.if_range, etag), c.holds) << "'" << c.if_range << "'";
}

TEST(ChooseRangeForRequest, ARangeGoesThroughOnlyWhenItsValidatorHolds)
{
    const std::string_view etag = "\"a\"";
    struct Case {
        RangeRequest ask;
        std::string_view answer;
    };
    const Case cases[] = {
        {{}, "200"},
        {{std::nullopt, "\"a\""}, "200"},
        {{"bytes=1-2", std::nullopt}, "206 1+2"},
        {{"bytes=1-2", "\"a\""}, "206 1+2"},
        {{"bytes=1-2", "Tue, 15 Dec 2026 04:06:14 GMT"}, "200"},
        {{"bytes=1-2", "\"b\""}, "200"},
        {{"bytes=1-2", "Tue, 15 Dec 2026 04:06:15 GMT"}, "200"},
        {{"bytes=100-", "\"a\""}, "416"},
        {{"bytes=100-", "\"b\""}, "200"},
        {{"bytes=0-1,2-3", "\"a\""}, "200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(choose_range(c.ask, 100, etag)), c.answer)
            << c.ask.range.value_or("(none)") << " if " << c.ask.if_range.value_or("(none)");
}
