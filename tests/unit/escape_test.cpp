/*
 * Pins down, byte for byte, how text is escaped for HTML, URL paths and JSON inside a script
 * element, and how malformed UTF-8 is detected and repaired. Each test walks its own table of
 * inputs and expected results, and no state passes from one test to another. The last test ties
 * the two UTF-8 functions together by running both on the same inputs.
 */
#include "html/escape.hpp"
#include "html/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// Holds std::string rather than C strings so that a row can carry a NUL byte, given with an
// explicit length.
struct Case {
    std::string in;
    std::string out;
};

} // namespace

TEST(EscapeHtmlText, ReplacesTheFiveMarkupCharactersOnly)
{
    // Input that already looks escaped gets no special treatment: the ampersand of "&amp;" is
    // replaced again, giving "&amp;amp;". Bytes above 0x7F and the newline pass through unchanged.
    const Case cases[] = {
        {"", ""},
        {"/docs/", "/docs/"},
        {"/a<b", "/a&lt;b"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"&amp;", "&amp;amp;"},
        {"\"'", "&quot;&#39;"},
        {"/h\xC3\xA9/#?%\n", "/h\xC3\xA9/#?%\n"},
    };
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch; the streamed input tells
    // which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(escape_html_text(c.in), c.out) << c.in;
}

TEST(PercentEncodePath, KeepsUnreservedAndSlashEncodesEveryOtherByte)
{
    // Encoding works on bytes, not characters: the two bytes C3 A9 become %C3%A9, with upper-case
    // hex digits. A percent sign is encoded too, so "100%.txt" decodes back to itself.
    const Case cases[] = {
        {"", ""},
        {"/", "/"},
        {"/AZaz09-._~/", "/AZaz09-._~/"},
        {"/a#b/", "/a%23b/"},
        {"/q?mark.txt", "/q%3Fmark.txt"},
        {"/100%.txt", "/100%25.txt"},
        {"/a b+c", "/a%20b%2Bc"},
        {"/!'()*,;=:@&$", "/%21%27%28%29%2A%2C%3B%3D%3A%40%26%24"},
        {"/<\"'>", "/%3C%22%27%3E"},
        {"/^`|{}[]\\", "/%5E%60%7C%7B%7D%5B%5D%5C"},
        {"/h\xC3\xA9", "/h%C3%A9"},
        {std::string("/nul\0x", 6), "/nul%00x"},
        {"/\n\x7F\xFF", "/%0A%7F%FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_encode_path(c.in), c.out) << c.in;
}

TEST(EscapeJsonInScript, QuotesJsonEscapesAndHidesMarkupCharacters)
{
    const Case cases[] = {
        {"", R"("")"},
        {"a.txt", R"("a.txt")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1F\x20", 4), R"("\u0000\u0001\u001f ")"},
        {"</script><!--<script>", R"("\u003c/script\u003e\u003c!--\u003cscript\u003e")"},
        {"&amp;", R"("\u0026amp;")"},
        {"/'\x7F", "\"/'\x7F\""},
        {"h\xC3\xA9 \xE2\x80\xA8", "\"h\xC3\xA9 \xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        // Starts non-empty to show that the function appends and leaves earlier output in place.
        std::string out = "x";
        append_json_in_script(out, c.in);
        EXPECT_EQ(out, "x" + c.out) << c.in;
    }
}

TEST(RepairUtf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter)
{
    // U+FFFD encoded as UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // E2 82 is a valid start of a longer sequence, so the pair yields one replacement; 80 can
    // never follow E0, so E0 80 AF yields three. The literal after \xFF is split because the hex
    // escape would otherwise swallow the "b".
    const Case cases[] = {
        {"", ""},
        {"plain.txt", "plain.txt"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\x80\xBF", R + R},                 // stray continuation bytes
        {"\xC0\xAF\xC1\xBF", R + R + R + R}, // overlong two-byte leads are never valid
        {"\xE0\x80\xAF", R + R + R},         // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},         // UTF-16 surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xE2\x82"
         "x",
         R + "x"},           // truncated sequence, then the next character survives
        {"\xF0\x9F\x98", R}, // truncated at the end
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

TEST(IsValidUtf8, RefusesOverlongSurrogatesAndPastU10FFFFAtTheirBoundaries)
{
    struct ValidityCase {
        std::string text;
        bool is_valid;
    };
    // Neighbouring rows straddle a limit: E0 A0 80 is U+0800, the lowest three-byte character, and
    // E0 9F BF would be U+07FF, which fits in two bytes.
    const ValidityCase cases[] = {
        {"", true},
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xC1\xBF", false}, // overlong
        {"\xE0\xA0\x80", true},
        {"\xE0\x9F\xBF", false}, // overlong
        {"\xED\x9F\xBF", true},
        {"\xED\xA0\x80", false}, // first surrogate
        {"\xED\xBF\xBF", false}, // last surrogate
        {"\xEE\x80\x80", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF0\x8F\xBF\xBF", false}, // overlong
        {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3", false},         // truncated
        {"a\x80", false},        // stray continuation byte
        {"\xC3\xA9\xC3", false}, // truncated after a valid character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.is_valid) << c.text;
        // Valid text is exactly the text that repairing leaves as it is.
        EXPECT_EQ(repair_utf8(c.text) == c.text, c.is_valid) << c.text;
    }
}
