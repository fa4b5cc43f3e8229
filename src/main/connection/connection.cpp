#include "main/connection/connection.hpp"

#include "base/clock_text.hpp"
#include "base/recycled_memory.hpp"
#include "base/runtime.hpp"
#include "local_response/http_date.hpp"
#include "local_response/response.hpp"
#include "logger/log_msg.hpp"
#include "main/connection/body_send.hpp"
#include "main/connection/idle_connections.hpp"
#include "main/connection/request.hpp"
#include "main/connection/request_rules.hpp"
#include "main/connection/response_head.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace beast = boost::beast;
using boost::system::error_code;
using net::ip::tcp;

namespace {

// A connection's read buffer, in the worker's recycled memory: an idle connection gives it back.
using ReadBuffer = beast::basic_flat_buffer<RecyclingAllocator<char>>;

// How long a closing connection goes on reading what the client still sends: long enough for
// the client to take in the last answer and close its own end, short enough that a client that
// never closes holds its descriptor only briefly.
constexpr auto LINGER_TIME = std::chrono::seconds(5);
// The room for the first read of a request; a longer one is read on by the request's parser.
constexpr std::size_t FIRST_READ = 1024;
// Bytes read and dropped at a time while lingering.
constexpr std::size_t LINGER_CHUNK = 4096;

// The interim answer to a client that waits for leave to send its request body.
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// A request whose body length cannot be known for sure: a transfer coding other than chunked
// last (the parser would take the body for the next request, which lets a request be smuggled
// inside another), or any transfer coding from an HTTP/1.0 client. Such a connection cannot be
// kept in step and is closed, as one with both a length and a transfer coding is.
error_code check_body_framing(const RequestParser& parser)
{
    const auto& req = parser.get();
    if (req.find(http::field::transfer_encoding) == req.end())
        return {};
    if (!parser.chunked() || req.version() < 11)
        return http::error::bad_transfer_encoding;
    return {};
}

// Whether the client waits for an interim answer before it sends the body (HTTP/1.1 only).
bool expects_continue(const Request& req)
{
    auto it = req.find(http::field::expect);
    return it != req.end() && req.version() >= 11 && beast::iequals(it->value(), "100-continue");
}

// The connection on the status line, from its start to its end however its task ends: an
// exception that escapes the task must not leave it counted as open for good.
struct ConnectionCounted {
    ConnectionCounted() { count_opened_connection(); }
    ConnectionCounted(const ConnectionCounted&) = delete;
    ConnectionCounted& operator=(const ConnectionCounted&) = delete;
    ~ConnectionCounted() { count_closed_connection(); }
};

struct Sent {
    error_code ec;
    bool must_close = false;
};

// How an answer goes out, decided here alone: its length said in content-length (where its
// builder placed the field, else after its own fields), or its body chunked or ended by the
// close; whether the connection goes on after it; and its head, made for the length its body
// is sent with. A 304 has no body by its status, and says no length: a length there would be the
// 200's, which it does not send.
class Framing final : public HeadMaker {
public:
    Framing(const Response& res, const Request& req)
        : res_(res), req_(req), is_bodiless_(res.head.result() == http::status::not_modified)
    {
        keep_alive_ = req.keep_alive() && !res.ends_connection;
        if (!is_bodiless_ && !body_length(res.body)) {
            // HTTP/1.0 has no chunked coding: such a body ends where the connection does.
            if (req.version() >= 11)
                is_chunked_ = true;
            else
                keep_alive_ = false;
        }
    }

    bool is_chunked() const { return is_chunked_; }
    bool keep_alive() const { return keep_alive_; }

    HeadText head(std::optional<std::uint64_t> length) const override
    {
        std::array<AddedField, 3> added;
        std::size_t n_added = 0;
        std::string length_text;
        std::optional<std::string_view> said_length;
        if (length && !is_bodiless_) {
            // A body's length is known: say it, so that the connection can go on after it.
            length_text = std::to_string(*length);
            said_length = length_text;
        }
        const TimeText date = text_of_this_second<format_http_date>();
        added[n_added++] = {"date", date.view(), http::field::date};
        if (!keep_alive_)
            added[n_added++] = {"connection", "close", http::field::connection};
        else if (req_.version() < 11)
            added[n_added++] = {"connection", "keep-alive", http::field::connection};
        if (is_chunked_)
            added[n_added++] = {"transfer-encoding", "chunked", http::field::transfer_encoding};
        return response_head_text(res_.head, std::span(added.data(), n_added), said_length);
    }

private:
    const Response& res_;
    const Request& req_;
    bool is_bodiless_;
    bool keep_alive_ = false;
    bool is_chunked_ = false;
};

net::awaitable<error_code> send_head_only(tcp::socket& socket, const Framing& framing,
                                          const Response& res)
{
    const HeadText head = framing.head(body_length(res.body));
    std::array head_only{net::buffer(std::string_view(head))};
    co_return co_await write_all(socket, head_only);
}

// A request and its answer, from its first byte to the answer's last.
struct Exchange {
    RequestParser parser;
    Response res;
    std::optional<Framing> framing;
};

// Sends the answer of `exchange` as its framing says. Not a coroutine itself: it only picks the
// sender, which the caller awaits.
net::awaitable<error_code> send_response(tcp::socket& socket, Exchange& exchange)
{
    const Request& req = exchange.parser.get();
    const Framing& framing = exchange.framing.emplace(exchange.res, req);
    if (req.method() == http::verb::head)
        return send_head_only(socket, framing, exchange.res);
    return send_body(socket, framing, exchange.res.body, framing.is_chunked());
}

// Mends a later minor version in the request line at the start of `buffer`, before the parser
// reads it; false while the line is not whole yet.
bool mend_request_line(ReadBuffer& buffer)
{
    auto bytes = buffer.data();
    std::span<char> held(static_cast<char*>(bytes.data()), bytes.size());
    auto end = std::find(held.begin(), held.end(), '\n');
    if (end == held.end())
        return false;
    if (end != held.begin() && *(end - 1) == '\r')
        (void)mend_minor_version(std::span<char>(held.begin(), end - 1));
    return true;
}

// Reads on until `buffer` holds the whole request line, then mends it; or stops at as much of a
// head as is allowed, which the parser refuses. An end of the stream here cuts a request short,
// as the parser would report it: a read after the end would wait for a readiness that never
// comes again.
net::awaitable<error_code> read_request_line(tcp::socket& socket, ReadBuffer& buffer)
{
    while (!mend_request_line(buffer) && buffer.size() < HEADER_LIMIT) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(FIRST_READ), use_nothrow);
        buffer.commit(n);
        if (ec == net::error::eof)
            co_return http::error::partial_message;
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// Parses what `buffer` holds of a request's head into `parser` (`parsed` counts what it took
// before): need_more when the head goes on past it. The whole head is bounded by HEADER_LIMIT
// however its bytes come. Beast's own limit counts only what its parser has not taken in yet, and
// the parser takes in the request line and the whole fields of the head's first read at once: the
// head could run past the limit by what that read brought. So the limit left to the parser shrinks
// by what it has taken.
error_code parse_held_head(ReadBuffer& buffer, RequestParser& parser, std::size_t& parsed)
{
    parser.header_limit(static_cast<std::uint32_t>(HEADER_LIMIT - parsed));
    error_code ec;
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    parsed += n;
    // Within one read the parser gives the request line and the fields a limit each.
    if (parsed > HEADER_LIMIT)
        return http::error::header_limit;
    if (!ec && parser.is_header_done()) {
        // What follows the head (chunk lines, trailer fields) has the limit Beast gives it.
        parser.header_limit(HEADER_LIMIT);
        return {};
    }
    if (ec && ec != http::error::need_more)
        return ec;
    if (parsed == HEADER_LIMIT)
        return http::error::header_limit;
    if (buffer.size() == buffer.max_size())
        return http::error::buffer_overflow;
    return http::error::need_more;
}

// Reads on until the head that parse_held_head found unfinished is whole, or fails. The head of a
// request mostly comes whole with its first read, which then needs no coroutine of this.
net::awaitable<error_code> read_head(tcp::socket& socket, ReadBuffer& buffer, RequestParser& parser,
                                     std::size_t parsed)
{
    for (;;) {
        const std::size_t room =
            std::min(std::max<std::size_t>(FIRST_READ, buffer.capacity() - buffer.size()),
                     buffer.max_size() - buffer.size());
        auto [read_ec, got] = co_await socket.async_read_some(buffer.prepare(room), use_nothrow);
        buffer.commit(got);
        if (read_ec == net::error::eof) {
            if (!parser.got_some())
                co_return http::error::end_of_stream;
            error_code ec;
            parser.put_eof(ec);
            co_return ec ? ec : http::error::partial_message;
        }
        if (read_ec)
            co_return read_ec;
        if (auto ec = parse_held_head(buffer, parser, parsed); ec != http::error::need_more)
            co_return ec;
    }
}

// Reads one request, answers it and sends the answer. The parser and the answer exist only while
// a request is under way, not in the connection's frame, which an idle connection holds; they are
// in recycled memory rather than in this frame, which would then be too large for the memory the
// event loop keeps for frames.
net::awaitable<Sent> serve_request(tcp::socket& socket, ReadBuffer& buffer, std::string_view client,
                                   std::uint16_t listener_port, RequestHandler handler)
{
    const auto exchange = make_recycled<Exchange>();
    RequestParser& parser = exchange->parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);
    // A request line mostly comes whole with the request's first read.
    if (!mend_request_line(buffer)) {
        if (auto cut = co_await read_request_line(socket, buffer))
            co_return Sent{cut};
    }
    std::size_t parsed = 0;
    auto head = parse_held_head(buffer, parser, parsed);
    if (head == http::error::need_more)
        head = co_await read_head(socket, buffer, parser, parsed);
    if (head)
        co_return Sent{head};
    if (auto framing = check_body_framing(parser))
        co_return Sent{framing};
    if (!parser.is_done()) {
        if (expects_continue(parser.get())) {
            std::array interim{net::buffer(CONTINUE)};
            if (auto written = co_await write_all(socket, interim))
                co_return Sent{written};
        }
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_nothrow);
        if (ec)
            co_return Sent{ec};
    }
    const Request& req = parser.get();
    exchange->res = co_await handler(req, client, listener_port);
    const error_code sent = co_await send_response(socket, *exchange);
    co_return Sent{sent, !exchange->framing->keep_alive()};
}

net::awaitable<void> drop_until_end(tcp::socket& socket)
{
    std::array<char, LINGER_CHUNK> dropped;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(dropped), use_nothrow);
        if (ec)
            co_return;
    }
}

// Closing a socket that still holds unread bytes from the client resets the connection, and the
// reset throws away whatever part of the last answer is still on its way: a client that
// pipelined requests behind a "connection: close" would lose the end of its answer. So the
// sending side is closed first, and what the client still sends is read and dropped until it
// closes too, or for LINGER_TIME at most.
net::awaitable<void> close_after_answer(tcp::socket& socket)
{
    using namespace net::experimental::awaitable_operators;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec)
        co_return;
    net::steady_timer timer(socket.get_executor(), LINGER_TIME);
    co_await (drop_until_end(socket) || timer.async_wait(use_nothrow));
}

} // namespace

net::awaitable<void> connection_task(tcp::socket socket, std::string client,
                                     std::uint16_t listener_port, RequestHandler handler)
{
    const ConnectionCounted counted;
    ReadBuffer buffer(READ_BUFFER_LIMIT);
    error_code failure;
    // Reads of the connection's own start with one that may find nothing: it must not block.
    socket.non_blocking(true, failure);
    // A new connection's first request has mostly come with it. After an answer the connection
    // first lets the others that are ready have their turn, and a busy client has mostly sent
    // its next request by then: a read finds it without the wait's re-arming of the socket. A
    // read that finds nothing is followed by the wait.
    bool is_request_likely = true;
    while (!failure) {
        if (buffer.size() == 0) {
            // A read under way holds the read buffer and the read's state; a connection that
            // has sent nothing more waits for readability alone, so that an idle keep-alive
            // connection costs little more than its socket.
            error_code ec;
            if (!is_request_likely) {
                buffer.shrink_to_fit();
                IdleConnection idle(socket);
                std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
                if (idle.is_closed_for_room)
                    break; // closed between two requests, as the client may close it too
                is_request_likely = true;
            }
            std::size_t n = ec ? 0 : socket.receive(buffer.prepare(FIRST_READ), 0, ec);
            buffer.commit(n);
            if (ec == net::error::would_block) {
                is_request_likely = false;
                continue;
            }
            if (ec == net::error::eof)
                break; // closed between two requests: the end of the conversation
            if (ec) {
                failure = ec;
                break;
            }
        }
        buffer.consume(empty_lines_before_request(
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size())));
        if (buffer.size() == 0)
            continue; // only empty lines so far: the request is still to come
        auto served = co_await serve_request(socket, buffer, client, listener_port, handler);
        if (served.ec) {
            // A close between two requests ends the conversation; anything else broke it.
            if (served.ec != http::error::end_of_stream)
                failure = served.ec;
            break;
        }
        if (served.must_close) {
            co_await close_after_answer(socket);
            break;
        }
        co_await net::post(socket.get_executor(), net::use_awaitable);
    }
    if (failure)
        send_error(client + " -> Failed to serve connection: " + failure.message());
}
