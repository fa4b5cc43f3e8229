#include "base/pipe.hpp"
#include "loopback_connection.hpp"
#include "main/connection/connection.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using net::ip::tcp;

namespace {

// A conversation takes milliseconds; one still running after this has hung.
constexpr auto DEADLINE = std::chrono::seconds(10);

constexpr std::string_view CLIENT = "192.0.2.1:40000";
constexpr std::uint16_t LISTENER_PORT = 8080;

// What the stub handler was handed, in order: method, target, client and listener port.
std::vector<std::string> HANDED;

// Answers by the target alone, so that each answer's framing shows without a dispatcher: "/text"
// with a text whose length it leaves to the connection, "/placed" with that length placed before
// a field of its own, "/stream" with a body of unknown length, "/ends" with a text that ends the
// connection.
net::awaitable<Response> stub_handler(const Request& req, std::string_view client,
                                      std::uint16_t listener_port)
{
    HANDED.push_back(std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                     std::string(client) + " " + std::to_string(listener_port));
    Response res;
    res.head.result(http::status::ok);
    const std::string_view target = req.target();
    if (target == "/placed") {
        res.body = std::string_view("hello");
        place_content_length(res);
        res.head.set("x-stub", "placed");
    } else if (target == "/stream") {
        res.head.set("x-stub", "stream");
        auto [writer, reader] = open_pipe();
        const auto written = co_await writer.write_all(net::buffer(std::string_view("hello")));
        EXPECT_FALSE(written);
        res.body = std::move(reader);
    } else {
        res.head.set("x-stub", target.substr(1));
        res.body = std::string("hello");
        res.ends_connection = target == "/ends";
    }
    co_return res;
}

// Everything `fd` has received: the conversation is over, so it all waits in the socket.
std::string receive_all(int fd)
{
    std::string got;
    std::array<char, 4096> buf;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0)
            return got;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// `text` with the value of each date field written as "D", once it is seen to be a date of the
// form "Sun, 03 Jan 2027 16:01:36 GMT".
std::string with_dates_masked(std::string text)
{
    constexpr std::string_view FIELD = "\r\ndate: ";
    constexpr std::size_t DATE_SIZE = 29;
    for (std::size_t at = text.find(FIELD); at != std::string::npos; at = text.find(FIELD, at)) {
        at += FIELD.size();
        const std::string_view date = std::string_view(text).substr(at, DATE_SIZE + 2);
        EXPECT_TRUE(date.size() == DATE_SIZE + 2 && date[3] == ',' && date.ends_with(" GMT\r\n"))
            << date;
        text.replace(at, DATE_SIZE, "D");
    }
    return text;
}

struct Conversation {
    std::string received;
    std::vector<std::string> handed;
    bool is_ended = false;
};

// What a client that sends `requests` and then closes its sending side receives, with each date
// field's value written as "D", and what the handler was handed meanwhile.
Conversation converse(std::string_view requests)
{
    HANDED.clear();
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    Connection connection = connect_to(acceptor);
    Conversation c;
    net::co_spawn(ioc,
                  connection_task(std::move(connection.served), std::string(CLIENT), LISTENER_PORT,
                                  stub_handler),
                  [&c](std::exception_ptr e) { c.is_ended = !e; });
    const int fd = connection.client.native_handle();
    EXPECT_EQ(::send(fd, requests.data(), requests.size(), 0),
              static_cast<ssize_t>(requests.size()));
    ::shutdown(fd, SHUT_WR);
    ioc.run_for(DEADLINE);
    c.received = with_dates_masked(receive_all(fd));
    c.handed = HANDED;
    return c;
}

std::string get(std::string_view target, std::string_view method = "GET",
                std::string_view version = "HTTP/1.1", std::string_view fields = "")
{
    return std::string(method) + " " + std::string(target) + " " + std::string(version) +
           "\r\nhost: x\r\n" + std::string(fields) + "\r\n";
}

} // namespace

// The connection alone decides how an answer goes out: its length where the handler placed the
// field or after its fields, a body of unknown length chunked for HTTP/1.1 and ended by the close
// for HTTP/1.0, HEAD without a body, and whether the connection goes on to the request behind.
TEST(ConnectionTask, FramesEachAnswerOfTheHandlerItIsGiven)
{
    const std::string next = get("/text");
    const std::string next_answer =
        "HTTP/1.1 200 OK\r\nx-stub: text\r\ncontent-length: 5\r\ndate: D\r\n\r\nhello";
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
        bool goes_on;
    };
    const Case cases[] = {
        {"a length left to the connection", get("/text"), next_answer, true},
        {"a length placed by the handler", get("/placed"),
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nx-stub: placed\r\ndate: D\r\n\r\nhello", true},
        {"HTTP/1.0 that keeps the connection",
         get("/text", "GET", "HTTP/1.0", "connection: keep-alive\r\n"),
         "HTTP/1.1 200 OK\r\nx-stub: text\r\ncontent-length: 5\r\ndate: D\r\n"
         "connection: keep-alive\r\n\r\nhello",
         true},
        {"a stream to HTTP/1.1", get("/stream"),
         "HTTP/1.1 200 OK\r\nx-stub: stream\r\ndate: D\r\ntransfer-encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         true},
        {"a stream to HTTP/1.0", get("/stream", "GET", "HTTP/1.0", "connection: keep-alive\r\n"),
         "HTTP/1.1 200 OK\r\nx-stub: stream\r\ndate: D\r\nconnection: close\r\n\r\nhello", false},
        {"HEAD of a text", get("/text", "HEAD"),
         "HTTP/1.1 200 OK\r\nx-stub: text\r\ncontent-length: 5\r\ndate: D\r\n\r\n", true},
        {"HEAD of a stream", get("/stream", "HEAD"),
         "HTTP/1.1 200 OK\r\nx-stub: stream\r\ndate: D\r\ntransfer-encoding: chunked\r\n\r\n",
         true},
        {"an answer that ends the connection", get("/ends"),
         "HTTP/1.1 200 OK\r\nx-stub: ends\r\ncontent-length: 5\r\ndate: D\r\n"
         "connection: close\r\n\r\nhello",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Conversation got = converse(c.request + next);
        EXPECT_TRUE(got.is_ended);
        EXPECT_EQ(got.received, c.goes_on ? c.answer + next_answer : c.answer);
        EXPECT_EQ(got.handed.size(), c.goes_on ? 2u : 1u);
    }
}

// Pipelined requests reach the handler in order, with the client and port the connection was
// given, and their answers follow in the same order.
TEST(ConnectionTask, HandsPipelinedRequestsToTheHandlerInOrder)
{
    const Conversation got =
        converse("\r\n" + get("/a") + get("/stream", "POST", "HTTP/1.1", "content-length: 3\r\n") +
                 "abc" + get("/b", "HEAD"));
    EXPECT_TRUE(got.is_ended);
    const std::vector<std::string> handed = {"GET /a 192.0.2.1:40000 8080",
                                             "POST /stream 192.0.2.1:40000 8080",
                                             "HEAD /b 192.0.2.1:40000 8080"};
    EXPECT_EQ(got.handed, handed);
    EXPECT_EQ(got.received,
              "HTTP/1.1 200 OK\r\nx-stub: a\r\ncontent-length: 5\r\ndate: D\r\n\r\nhello"
              "HTTP/1.1 200 OK\r\nx-stub: stream\r\ndate: D\r\ntransfer-encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n"
              "HTTP/1.1 200 OK\r\nx-stub: b\r\ncontent-length: 5\r\ndate: D\r\n\r\n");
}
