/*
 * Checks the MIME table's order and spelling, then the lookup of a type by extension, then the
 * content type chosen for a whole path. An extension that is not known gives nullopt from
 * find_mime_type, which content_type_for turns into text/plain or application/octet-stream,
 * depending on its flag.
 */
#include "local_response/mime_table.hpp"
#include "local_response/mime_types.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

TEST(MimeTable, IsSortedWithoutDuplicatesAndComplete)
{
    auto table = mime_table();
    EXPECT_GT(table.size(), 1000u);
    // The predicate matches neighbours that are not strictly ascending, so it finds equal entries
    // as well as misplaced ones: for "txt" beside "txt", the comparison is false and its negation
    // true. Strict order between neighbours rules out duplicates anywhere in the table.
    EXPECT_TRUE(std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) {
                    return !(a.extension < b.extension);
                }) == table.end());
    for (const auto& e : table) {
        EXPECT_LE(e.extension.size(), MIME_EXTENSION_MAX);
        // Entries hold no capital letters, yet "PNG" must be found below, so the lookup has to
        // ignore the case of what it is given.
        EXPECT_TRUE(std::none_of(e.extension.begin(), e.extension.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        })) << e.extension;
        EXPECT_NE(e.type.find('/'), std::string_view::npos) << e.type;
    }
}

TEST(FindMimeType, KnowsTheCommonExtensionsInAnyCase)
{
    struct Case {
        std::string_view extension;
        std::string_view type;
    };
    const Case cases[] = {
        {"html", "text/html"},      {"htm", "text/html"},         {"js", "text/javascript"},
        {"css", "text/css"},        {"json", "application/json"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
        {"pdf", "application/pdf"}, {"zip", "application/zip"},   {"gz", "application/gzip"},
        {"md", "text/markdown"},    {"mp4", "video/mp4"},         {"wasm", "application/wasm"},
        {"txt", "text/plain"},      {"PNG", "image/png"},         {"Html", "text/html"},
        {"JPG", "image/jpeg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_mime_type(c.extension), c.type) << c.extension;
}

TEST(FindMimeType, UnknownLongAndEmptyExtensionsAreAbsent)
{
    EXPECT_EQ(find_mime_type(""), std::nullopt);
    EXPECT_EQ(find_mime_type("xyz123"), std::nullopt);
    // One byte over the longest permitted extension, the shortest input that no table entry can
    // match by length.
    EXPECT_EQ(find_mime_type(std::string(MIME_EXTENSION_MAX + 1, 'a')), std::nullopt);
    EXPECT_EQ(find_mime_type("\xc3\xa9"), std::nullopt);
    // Near misses of a known extension: a prefix of it, and it with a byte more.
    EXPECT_EQ(find_mime_type(std::string_view("htm\0", 4)), std::nullopt);
    EXPECT_EQ(find_mime_type("ht"), std::nullopt);
}

TEST(ContentTypeFor, ExtensionOfTheLastComponentOrTextPlain)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // A dot that begins the last component starts no extension, a dot with nothing after it gives
    // none, and a dot in a directory name is ignored: "dir.d/README" is text/plain.
    const Case cases[] = {
        {"report.html", "text/html"},
        {"docs/photo.PNG", "image/png"},
        {"archive.tar.gz", "application/gzip"},
        {"README", "text/plain"},
        {".bashrc", "text/plain"},
        {"docs/.hidden", "text/plain"},
        {"notes.", "text/plain"},
        {"data.xyz123", "text/plain"},
        {"dir.d/README", "text/plain"},
        {"./index.html", "text/html"},
        {"..", "text/plain"},
        {"name.\xc3\xa9", "text/plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_for(c.path, true), c.type) << c.path;
        // With false the extension has no say: even "report.html", known to the table, is
        // application/octet-stream.
        EXPECT_EQ(content_type_for(c.path, false), "application/octet-stream") << c.path;
    }
}
