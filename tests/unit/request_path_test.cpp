/*
 * Checks the steps that turn a request target into a local path, together with the query's say
 * over HTML display and the directory meant by a zip request. The tables fit together:
 * "/%2e%2e/secret" decodes to "/../secret", local_path makes that "../secret", and stays_inside
 * refuses it. The parent check therefore has to see the decoded path, since the escaped form
 * contains no ".." component.
 */
#include "main/request_path.hpp"

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(RequestPath, TakesThePathOfEveryTargetForm)
{
    struct Case {
        std::string_view target;
        std::string_view path;
    };
    const Case cases[] = {
        {"/", "/"},
        {"/docs/a.txt?show_html=true", "/docs/a.txt"},
        {"/a?b?c", "/a"},
        {"/?", "/"},
        {"//etc/passwd", "//etc/passwd"},
        {"/hash#frag", "/hash#frag"},
        {"*", "*"},
        {"http://example.com/p/q?x=1", "/p/q"},
        {"http://example.com", "/"},
        {"http://example.com?show_html=true", "/"},
        {"HTTPS://h:8080/x", "/x"},
        {"svn+ssh://h/x", "/x"},
        {"http://h#frag/x", "/"},
        {"example.com:443", ""},
        {"localhost:80", ""},
        {"1http://h/x", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_path(c.target), c.path) << c.target;
}

TEST(RequestPath, QueryIsEverythingAfterTheFirstQuestionMark)
{
    // No question mark gives nullopt, while a question mark with nothing after it gives an empty
    // query.
    EXPECT_EQ(request_query("/a"), std::nullopt);
    EXPECT_EQ(request_query("/a?"), "");
    EXPECT_EQ(request_query("/a?x=1?y=%20"), "x=1?y=%20");
    EXPECT_EQ(request_query("http://h/p?show_html=true"), "show_html=true");
}

TEST(PercentDecode, DecodesCompleteEscapesAndKeepsEverythingElse)
{
    struct Case {
        std::string path;
        // An owned string, because the "/\0"s literal below is a temporary that a view would
        // outlive.
        std::string decoded;
    };
    // A "%" without two hex digits is kept and scanning goes on at the next character. In "/%4%41"
    // the first "%" and the "4" stay and "%41" becomes "A". The resulting "%4A" is not decoded a
    // second time.
    const Case cases[] = {
        {"/a%20b.txt", "/a b.txt"},
        {"/a+b.txt", "/a+b.txt"},
        {"/100%", "/100%"},
        {"/%zz", "/%zz"},
        {"/%4", "/%4"},
        {"/%4g", "/%4g"},
        {"/%%41", "/%A"},
        {"/%4%41", "/%4A"},
        {"/%%", "/%%"},
        {"/%2e%2e/secret", "/../secret"},
        {"/%2F", "//"},
        {"/%c3%a9t%C3%A9", "/\xc3\xa9t\xc3\xa9"},
        {"/\xc3\xa9", "/\xc3\xa9"},
        {"/%00", "/\0"s},
        {"/%41%42%43", "/ABC"},
        {"/plain", "/plain"},
        {"*", "*"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode(c.path), c.decoded) << c.path;
}

TEST(PercentDecode, BytesThatAreNotUtf8GiveTheEmptyPath)
{
    // The test for UTF-8 applies to the decoded bytes, so raw and escaped input fail alike, and
    // one bad sequence empties the whole path.
    const std::string_view cases[] = {
        "/%FF",
        "/%C3",          // lead byte without its continuation
        "/%80",          // continuation without a lead
        "/%C0%AF",       // overlong "/"
        "/%E0%80%AF",    // overlong "/" in three bytes
        "/%ED%A0%80",    // UTF-16 surrogate
        "/%F4%90%80%80", // past U+10FFFF
        "/a\xff",        // raw, not escaped
    };
    for (auto path : cases)
        EXPECT_EQ(percent_decode(path), "") << path;
    EXPECT_EQ(percent_decode("/%F4%8F%BF%BF"), "/\xf4\x8f\xbf\xbf"); // U+10FFFF itself
}

TEST(WantsHtml, IsASubstringTestOnTheRawQuery)
{
    struct Case {
        std::optional<std::string_view> query;
        bool by_default;
        bool shown;
    };
    // With the default off, the text "show_html=true" anywhere in the query turns display on, even
    // inside "no_show_html=trueish". With the default on, just "show_html=false" turns it off.
    // Case matters and escapes are not decoded.
    const Case cases[] = {
        {std::nullopt, false, false},
        {"", false, false},
        {"show_html=true", false, true},
        {"x=1&show_html=true", false, true},
        {"no_show_html=trueish", false, true},
        {"show_html=TRUE", false, false},
        {"show_html%3Dtrue", false, false},
        {"show_html=1", false, false},
        {"show_html=false", false, false},
        // --html: shown unless the query says otherwise
        {std::nullopt, true, true},
        {"show_html=true", true, true},
        {"x=1&show_html=false", true, false},
        {"show_html=FALSE", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wants_html(c.query, c.by_default), c.shown)
            << c.query.value_or("(none)") << " default " << c.by_default;
}

TEST(LocalPath, DropsTheFirstCharacter)
{
    // With its first character dropped nothing is left of "/", and the result is "." for the
    // current directory instead of an empty path.
    EXPECT_EQ(local_path("/"), ".");
    EXPECT_EQ(local_path("*"), ".");
    EXPECT_EQ(local_path("/docs"), "docs");
    EXPECT_EQ(local_path("/docs/"), "docs/");
    // One character goes, not every leading slash, so the result is an absolute path, a form that
    // stays_inside refuses.
    EXPECT_EQ(local_path("//etc"), "/etc");
}

TEST(StaysInside, RefusesAbsolutePathsAndParentComponents)
{
    struct Case {
        std::string_view local;
        bool inside;
    };
    // Components are compared whole, so "..a" and "..." are ordinary names. Nothing is resolved
    // first: "a/../b" is refused although it would end up inside.
    const Case cases[] = {
        {".", true},       {"docs", true},          {"docs/a.txt", true}, {"docs/", true},
        {"a//b", true},    {"..a", true},           {"a..", true},        {"a/...", true},
        {".../x", true},   {"../secret", false},    {"..", false},        {"a/..", false},
        {"a/../b", false}, {"a/b/../../..", false}, {"a/../", false},     {"/etc/passwd", false},
        {"/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stays_inside(c.local), c.inside) << c.local;
}

TEST(ZipDirectory, FollowsTheFormsTheListingLinksTo)
{
    struct Case {
        std::string_view local;
        std::optional<std::string_view> dir;
    };
    // The "*" must stand alone or be followed by a slash, and that one slash is dropped with it.
    // The rest comes back unjudged: "/etc" and "../x" are returned here, and both are forms that
    // stays_inside refuses.
    const Case cases[] = {
        {"*", "."},
        {"*/", "."},
        {"*/sub", "sub"},
        {"*/docs/img/", "docs/img/"},
        {"*//etc", "/etc"},
        {"*/../x", "../x"},
        {"*abc", std::nullopt},
        {"**", std::nullopt},
        {"*\xc3\xa9/x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zip_directory(c.local), c.dir) << c.local;
}
