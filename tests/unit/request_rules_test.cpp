/*
 * Runs three rules for raw request text through inputs with known answers: whether a Host value is
 * well formed, how a request line's minor version is mended in place, and how much line-end text
 * precedes a request. The tests share no state.
 */
#include "main/connection/request_rules.hpp"

#include <string>

#include <gtest/gtest.h>

TEST(RequestRules, TellsValidHostValuesFromInvalidOnes)
{
    struct Case {
        std::string_view value;
        bool is_valid;
    };
    // A colon outside brackets starts the port, so ::1 fails while [::1] passes, and a percent
    // sign needs two hex digits. The last literal is split because the c of "cher" would otherwise
    // be read as part of the escape \xbc.
    const Case cases[] = {
        {"localhost", true},
        {"localhost:8080", true},
        {"example.com", true},
        {"127.0.0.1:80", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[2001:db8::7]", true},
        {"[::ffff:127.0.0.1]:1", true},
        {"[v1.fe80::a+en1]", true},
        {"xn--bcher-kva.example", true},
        {"a%41b", true},
        {"host:", true}, // an empty port is allowed
        {"", true},      // so is an empty host
        {"a b", false},
        {"a/b", false},
        {"a@b", false},
        {"host:80a", false},
        {"host:80:80", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[]", false},
        {"[host]", false},
        {"[v1]", false},
        {"a%4", false},
        {"a%zz", false},
        {"b\xc3\xbc"
         "cher.example",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_host(c.value), c.is_valid) << c.value;
}

TEST(RequestRules, MendsALaterMinorVersionOnly)
{
    struct Case {
        std::string line;
        std::string mended;
    };
    // The version must follow a space: in GET /HTTP/1.2 it belongs to the target and stays.
    const Case cases[] = {
        {"GET / HTTP/1.2", "GET / HTTP/1.1"},
        {"GET /a HTTP/1.9", "GET /a HTTP/1.1"},
        {"GET / HTTP/1.1", "GET / HTTP/1.1"},
        {"GET / HTTP/1.0", "GET / HTTP/1.0"},
        {"GET / HTTP/2.0", "GET / HTTP/2.0"},
        {"GET / HTTP/1.x", "GET / HTTP/1.x"},
        {"GET /HTTP/1.2", "GET /HTTP/1.2"},
        {"HTTP/1.2", "HTTP/1.2"},
        {"", ""},
    };
    // A copy, since the function writes through the span into the line itself.
    for (auto c : cases) {
        EXPECT_EQ(mend_minor_version(std::span(c.line.data(), c.line.size())), c.line != c.mended);
        EXPECT_EQ(c.line, c.mended);
    }
}

TEST(RequestRules, CountsTheEmptyLinesBeforeARequest)
{
    // The count is of characters, not lines: \r\n\r\n\n gives 5, a lone \r gives 1.
    EXPECT_EQ(empty_lines_before_request(""), 0u);
    EXPECT_EQ(empty_lines_before_request("GET / HTTP/1.1\r\n"), 0u);
    EXPECT_EQ(empty_lines_before_request("\r\nGET /"), 2u);
    EXPECT_EQ(empty_lines_before_request("\r\n\r\n\nGET /"), 5u);
    EXPECT_EQ(empty_lines_before_request("\r"), 1u);
}
