/*
 * Compares the directory listing page and its parts with fixed expected text. The size formatter
 * and the JSON row builder are called directly with tables of cases. The page builder is held
 * against a stored page for an empty root directory, and the expected text for other inputs is
 * made by swapping single fragments in that page. A change anywhere else in the output therefore
 * fails these tests too, and a deliberate change to the template needs the stored page updated
 * along with it.
 */
#include "html/html.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The page of an empty serving directory, kept byte for byte beside this test.
std::string empty_root_page()
{
    // The page is found through the source path recorded at compile time, so the source tree must
    // still be there when the test runs.
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "data" / "listing_empty_root.html";
    // Binary mode keeps line endings as stored, which the byte comparison needs.
    std::ifstream in(path, std::ios::binary);
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // string, so a failed open is recorded and an empty page is compared.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// `page` with the first occurrence of `from` replaced by `to`, failing when it is missing.
std::string replace_once(std::string page, const std::string& from, const std::string& to)
{
    const auto at = page.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The check above does not stop the function, and replacing at npos would throw
    // std::out_of_range.
    if (at != std::string::npos)
        page.replace(at, from.size(), to);
    return page;
}

} // namespace

TEST(FormatFileSize, PowersOfThousandWithTwoDecimalsRoundedHalfToEven)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {999, "999 B"},
        {1000, "1.00 KB"},
        {1125, "1.12 KB"}, // 1.125 is exact: the tie keeps the even digit
        {1135, "1.14 KB"}, // 1.135 is stored a little above the tie
        {2675, "2.67 KB"}, // 2.675 is stored a little below the tie
        {1536, "1.54 KB"},
        {12345, "12.35 KB"},
        {999994, "999.99 KB"},
        {999999, "1000.00 KB"}, // the unit is chosen before rounding
        {1000000, "1.00 MB"},
        {1234567890, "1.23 GB"},
        {999999999, "1000.00 MB"},
        {1000000000, "1.00 GB"},
        {10000000000000, "10000.00 GB"}, // there is no unit above GB
        {std::numeric_limits<std::uint64_t>::max(), "18446744073.71 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

TEST(BuildRowsJson, CompactArrayInListOrder)
{
    EXPECT_EQ(build_rows_json({}), "[]");
    EXPECT_EQ(build_rows_json({{false, "1.54 KB", "a.txt"}, {true, "", "sub/"}}),
              R"([[false,"1.54 KB","a.txt"],[true,"","sub/"]])");
    EXPECT_EQ(build_rows_json({{false, "1 B", "z"}, {true, "", "b/"}, {false, "2 B", "a"}}),
              R"([[false,"1 B","z"],[true,"","b/"],[false,"2 B","a"]])");
}

TEST(BuildRowsJson, NamesAreEscapedForJsonInsideAScriptElement)
{
    struct Case {
        std::string name;
        std::string json;
    };
    const Case cases[] = {
        {"say \"hi\".txt", R"("say \"hi\".txt")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"bell\x07", R"("bell\u0007")"},
        {"<img src=x onerror=alert(1)>.txt", R"("\u003cimg src=x onerror=alert(1)\u003e.txt")"},
        {"<!--<script>.txt", R"("\u003c!--\u003cscript\u003e.txt")"},
        {"</script>", R"("\u003c/script\u003e")"},
        {"&amp;.txt", R"("\u0026amp;.txt")"},
        {"hash#name.txt", R"("hash#name.txt")"},
        {"caf\xC3\xA9 \xE6\x97\xA5.txt", "\"caf\xC3\xA9 \xE6\x97\xA5.txt\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_rows_json({{false, "0 B", c.name}}), "[[false,\"0 B\"," + c.json + "]]")
            << c.name;
}

TEST(BuildHtml2, EmptyServingDirectoryGivesTheExpectedPage)
{
    const std::string page = build_html2("/", {}, false);
    EXPECT_EQ(page, empty_root_page());
    // The fixed size also catches a change made to the stored file and the builder alike.
    EXPECT_EQ(page.size(), 3167u);
}

TEST(BuildHtml2, FlagFillsTheButtonAndTheScriptVariable)
{
    std::string expected = empty_root_page();
    // The flag shows up in two places, and each search text includes its surroundings so that only
    // the intended one is replaced.
    expected = replace_once(expected, "Show html: false</button>", "Show html: true</button>");
    expected = replace_once(expected, "let show_html = false\n", "let show_html = true\n");
    EXPECT_EQ(build_html2("/", {}, true), expected);
}

TEST(BuildHtml2, PathIsHtmlEscapedInTitleAndHeadingAndPercentEncodedInZipLink)
{
    struct Case {
        std::string path;
        std::string shown;
        std::string zip;
    };
    // The two escapings differ: '#' is harmless in HTML text but would start a fragment in a link,
    // so it becomes %23 only there. Slashes stay as separators, and the two bytes of é are encoded
    // one by one as %C3%A9.
    const Case cases[] = {
        {"/docs", "/docs", "/docs"},
        {"/docs/", "/docs/", "/docs/"},
        {"/a<b", "/a&lt;b", "/a%3Cb"},
        {"/a#b/", "/a#b/", "/a%23b/"},
        {"/\"><script>'&/", "/&quot;&gt;&lt;script&gt;&#39;&amp;/", "/%22%3E%3Cscript%3E%27%26/"},
        {"/100%/q?x/", "/100%/q?x/", "/100%25/q%3Fx/"},
        {"/caf\xC3\xA9/", "/caf\xC3\xA9/", "/caf%C3%A9/"},
    };
    for (const auto& c : cases) {
        std::string expected = empty_root_page();
        expected = replace_once(expected, "<title>Contents of /</title>",
                                "<title>Contents of " + c.shown + "</title>");
        expected = replace_once(expected, "<h1>Contents of /</h1>",
                                "<h1>Contents of " + c.shown + "</h1>");
        expected = replace_once(expected, "<a href=\"/*/\">", "<a href=\"/*" + c.zip + "\">");
        EXPECT_EQ(build_html2(c.path, {}, false), expected) << c.path;
    }
}

TEST(BuildHtml2, RowsGoIntoTheScriptAndNoNameAppearsAsMarkup)
{
    std::vector<DirectoryFile> rows = {
        {false, "1.54 KB", "<img src=x onerror=alert(1)>.txt"},
        {false, "0 B", "<!--<script>.txt"},
        {true, "", "</script>/"},
    };
    // The JSON itself is checked in the tests above; using the same function here leaves only its
    // place in the page to be tested.
    const std::string json = build_rows_json(rows);
    const std::string page = build_html2("/", rows, false);
    EXPECT_EQ(page,
              replace_once(empty_root_page(), "const rows = []\n", "const rows = " + json + "\n"));
    for (const auto& row : rows)
        EXPECT_EQ(page.find(row.file_name), std::string::npos) << row.file_name;
}
