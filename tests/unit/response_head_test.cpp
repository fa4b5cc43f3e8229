/*
 * Holds the text from response_head_text to what Beast's serializer writes for the same head and
 * added fields, byte for byte. Each row of the table goes down both paths, and the two strings
 * must match. The two later tests pass a separate length, which serialized() has no argument for,
 * so they compare with literal text instead.
 */
#include "main/connection/response_head.hpp"

#include <string>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <gtest/gtest.h>

namespace {

// What Beast's serializer writes for `head` once each of `added` is set on it.
std::string serialized(const ResponseHead& head, const std::vector<AddedField>& added)
{
    // The const head is copied, so the fields set here do not show in the one response_head_text
    // gets.
    http::response<http::empty_body, ResponseHead::fields_type> msg{head};
    msg.version(11);
    // Setting a field first drops those of the same name, whatever their case, so a head with
    // "Date: old" ends with one date. Only the name text is used, even where a row also gives an
    // http::field value, so both forms are held to the same output.
    for (const auto& field : added)
        msg.set(field.name, field.value);
    http::response_serializer<http::empty_body, ResponseHead::fields_type> sr(msg);
    // Splitting makes the first next() yield the header alone, so one call is enough. The buffers
    // may point into msg, so their bytes are copied out while it lives.
    sr.split(true);
    std::string text;
    boost::system::error_code ec;
    sr.next(ec, [&text](boost::system::error_code&, const auto& buffers) {
        for (auto b : boost::beast::buffers_range_ref(buffers))
            text.append(static_cast<const char*>(b.data()), b.size());
    });
    return text;
}

} // namespace

TEST(ResponseHeadText, IsWhatTheSerializerWrites)
{
    struct Case {
        const char* what;
        http::status status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<AddedField> added;
        // Empty leaves Beast's standard phrase for the status, such as OK for 200.
        const char* reason = "";
    };
    const Case cases[] = {
        {"a file",
         http::status::ok,
         {{"content-type", "text/plain"}, {"content-length", "5"}, {"server", "Tandrel"}},
         {{"date", "Tue, 15 Dec 2026 12:00:00 GMT"}}},
        {"a part with validators, closing",
         http::status::partial_content,
         {{"content-type", "video/mp4"},
          {"content-length", "10"},
          {"content-range", "bytes 0-9/100"},
          {"server", "Tandrel"},
          {"accept-ranges", "bytes"},
          {"etag", "\"1-2\""}},
         {{"date", "Tue, 15 Dec 2026 12:00:00 GMT"}, {"connection", "close"}}},
        {"a length and fields replaced whatever their case",
         http::status::not_found,
         {{"Date", "old"}, {"server", "Tandrel"}, {"CONNECTION", "old"}},
         {{"content-length", "13"},
          {"date", "Tue, 15 Dec 2026 12:00:00 GMT"},
          {"connection", "keep-alive"},
          {"transfer-encoding", "chunked"}}},
        {"fields replaced by the names Beast knows them by",
         http::status::ok,
         {{"Date", "old"}, {"server", "Tandrel"}, {"X-Date", "kept"}, {"CONNECTION", "old"}},
         {{"date", "d", http::field::date}, {"connection", "close", http::field::connection}}},
        {"no fields of its own", http::status::range_not_satisfiable, {}, {{"date", "d"}}},
        {"a reason of its own", http::status::ok, {{"server", "Tandrel"}}, {{"date", "d"}}, "Fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResponseHead head;
        head.result(c.status);
        if (*c.reason)
            head.reason(c.reason);
        for (const auto& [name, value] : c.fields)
            head.insert(name, value);
        EXPECT_EQ(std::string_view(response_head_text(head, c.added)), serialized(head, c.added));
    }
}

TEST(ResponseHeadText, SaysTheLengthWhereTheBuilderPlacedIt)
{
    ResponseHead head;
    head.set("content-type", "text/plain");
    head.set("content-length", "1000");
    head.set("server", "Tandrel");
    const std::vector<AddedField> added{{"date", "d"}};
    // The third argument replaces 1000 where it stands, between content-type and server, rather
    // than moving the field to the end.
    EXPECT_EQ(std::string_view(response_head_text(head, added, "2000")),
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2000\r\n"
              "server: Tandrel\r\ndate: d\r\n\r\n");
}

TEST(ResponseHeadText, SaysTheLengthAfterTheFieldsWhereTheBuilderPlacedNone)
{
    ResponseHead head;
    head.set("content-type", "text/plain");
    head.set("server", "Tandrel");
    const std::vector<AddedField> added{{"date", "d", http::field::date}};
    // With no content-length in the head, the length follows the head's own fields but comes
    // before the added date.
    EXPECT_EQ(std::string_view(response_head_text(head, added, "2000")),
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nserver: Tandrel\r\n"
              "content-length: 2000\r\ndate: d\r\n\r\n");
}
