/*
 * Checks when a conditional request may be answered with 304 instead of the content. The first
 * test reads If-None-Match values against one entity tag; the second adds If-Modified-Since and
 * the date of what is served, and checks which field decides. Both compare with the same TAG,
 * whose quotes belong to it.
 */
#include "local_response/conditional.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view TAG = R"("0a1b2c")";
// The same second as the date text in equal below.
constexpr std::time_t MODIFIED = 1700000000;

} // namespace

TEST(IfNoneMatchNames, TheTagInAnyListAndWeakForm)
{
    struct Case {
        std::string_view value;
        bool names;
    };
    // Tags compare byte for byte, letter case included, after an optional W/ that must be upper
    // case and touch the quote. A star counts only as the whole value.
    const Case cases[] = {
        {R"("0a1b2c")", true},
        {R"(W/"0a1b2c")", true},
        {"*", true},
        {" * ", true},
        {R"("x", "0a1b2c")", true},
        {R"("x",W/"0a1b2c","y")", true},
        {R"( , ,"0a1b2c" ,)", true},
        {"\t\"0a1b2c\"\t", true},
        // A tag's characters may be commas: this is one other tag.
        {R"("x,"0a1b2c")", false},
        {R"("x", "y")", false},
        {R"("0A1B2C")", false},
        {R"(w/"0a1b2c")", false},
        {R"(W/ "0a1b2c")", false},
        {"0a1b2c", false},
        {"", false},
        {R"("0a1b2c)", false},
        {R"(*, "0a1b2c")", false},
        // Past a break in the grammar nothing is read; before it, a match holds.
        {R"(junk, "0a1b2c")", false},
        {R"("x"junk, "0a1b2c")", false},
        {R"("0a1b2c"junk)", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(if_none_match_names(c.value, TAG), c.names) << c.value;
}

TEST(IsNotModified, TheTagDecidesBeforeTheDate)
{
    const std::string equal = "Tue, 14 Nov 2023 22:13:20 GMT";
    const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
    const std::string newer = "Wed, 15 Nov 2023 22:13:20 GMT";
    struct Case {
        std::optional<std::string> if_none_match;
        std::optional<std::string> if_modified_since;
        std::optional<std::time_t> modified;
        bool is_304;
    };
    // An If-None-Match that is present settles the matter even when empty or unmatched, so the
    // equal date beside "x" gives no 304. By date alone, 22:13:20 or later passes and 22:13:19
    // does not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, MODIFIED, false},
        {std::string(TAG), std::nullopt, MODIFIED, true},
        {R"("x")", std::nullopt, MODIFIED, false},
        {std::nullopt, equal, MODIFIED, true},
        {std::nullopt, newer, MODIFIED, true},
        {std::nullopt, older, MODIFIED, false},
        {std::nullopt, " " + equal + " ", MODIFIED, true},
        {std::nullopt, "never", MODIFIED, false},
        {R"("x")", equal, MODIFIED, false},
        {std::string(TAG), older, MODIFIED, true},
        {"", equal, MODIFIED, false},
        // What has no date of its own is judged by its tag alone.
        {std::nullopt, newer, std::nullopt, false},
        {"*", newer, std::nullopt, true},
    };
    for (const auto& c : cases) {
        ConditionalRequest ask;
        // An absent field stays unset, since one that is present but empty already rules the date
        // out.
        if (c.if_none_match)
            ask.if_none_match.emplace(*c.if_none_match);
        if (c.if_modified_since)
            ask.if_modified_since = *c.if_modified_since;
        EXPECT_EQ(is_not_modified(ask, TAG, c.modified, MODIFIED), c.is_304)
            << c.if_none_match.value_or("-") << " / " << c.if_modified_since.value_or("-");
    }
}
