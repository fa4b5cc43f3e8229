// A whole conversation with the connection code, in memory: connection_task serves one end of a
// socket pair, the input's bytes go in at the other end in the pieces the input cuts them into,
// and the answers are read back as HTTP. Requests reach the real dispatcher, which serves a small
// tree made at start-up (the process works inside it).
//
// Whatever the bytes, the connection must end once the client has sent everything and half-closed
// (no hang), answer exactly the requests that Beast's parser finds complete in the whole stream
// (up to the first one after which the connection closes, or whose body has no known length),
// once the empty lines before each are dropped and a later HTTP/1 minor version is read as 1.1,
// with well-formed 200, 404 or (closing) 400 responses (after an interim 100 where the client
// expects one), let no exception escape, and hold no more than a bounded amount of heap while it
// runs.
//
// Input: a sequence of pieces, each sent by one write, the next one only once the server has
// taken the previous one in (when it is reading at all):
//   op < 0xF0        a literal piece: the next op + 1 bytes of the input;
//   op >= 0xF0 c h l a run: the byte c repeated (h * 256 + l) + 1 times, which reaches the head
//                    and read-buffer limits without a large input.

#include "base/runtime.hpp"
#include "fuzz_check.hpp"
#include "main/connection/connection.hpp"
#include "main/connection/request.hpp"
#include "main/connection/request_rules.hpp"
#include "main/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <linux/sockios.h>
#include <sanitizer/allocator_interface.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace beast = boost::beast;
using boost::system::error_code;
using net::ip::tcp;
using Local = net::local::stream_protocol;

namespace {

// Past the connection's read buffer (417792 bytes) and head limit (64 KiB), with room to spare.
constexpr std::size_t STREAM_LIMIT = 1 << 20;
// How near the head limit a head must come for its fate to depend on its reads: the connection
// counts the whole head, but the parser checks what a read leaves unparsed against what is left
// of the limit, and the two meet a few bytes apart at the head's end.
constexpr std::size_t HEAD_LIMIT_SLACK = 8;
// Pipelined requests answered per input: enough for every kind of answer to meet every other,
// few enough that an input of short requests runs in milliseconds.
constexpr std::size_t MAX_REQUESTS = 48;
// A conversation takes milliseconds; one still running after this has hung.
constexpr auto DEADLINE = std::chrono::seconds(30);
// Heap that one connection may hold on top of what the conversation held before it started: the
// read buffer and a full head with its fields, a file chunk, the ZIP pipe and file block, a
// listing page, and this harness's response buffer, with room for the allocator's rounding.
constexpr std::size_t HEAP_BOUND = 4 << 20;
// How often the client yields to let the server take a piece in before it sends the next.
constexpr int SETTLE_ROUNDS = 64;
// The answers' heads are the server's own and small; bodies are counted, not kept.
constexpr std::size_t RESPONSE_HEADER_LIMIT = 16 * 1024;
constexpr std::size_t RESPONSE_BUFFER_LIMIT = 64 * 1024;

struct Conversation {
    std::string stream;
    std::vector<std::size_t> piece_ends;
};

Conversation expand(const std::uint8_t* data, std::size_t size)
{
    Conversation c;
    std::size_t i = 0;
    while (i < size && c.stream.size() < STREAM_LIMIT) {
        std::uint8_t op = data[i++];
        if (op < 0xF0) {
            std::size_t n = std::min<std::size_t>(op + 1u, size - i);
            c.stream.append(reinterpret_cast<const char*>(data + i), n);
            i += n;
        } else {
            if (size - i < 3)
                break;
            std::size_t n = data[i + 1] * 256u + data[i + 2] + 1u;
            c.stream.append(n, static_cast<char>(data[i]));
            i += 3;
        }
        if (c.stream.size() > STREAM_LIMIT)
            c.stream.resize(STREAM_LIMIT);
        if (c.piece_ends.empty() || c.piece_ends.back() != c.stream.size())
            c.piece_ends.push_back(c.stream.size());
    }
    return c;
}

// What the server must answer: one flag per complete request (true for HEAD, whose answer has no
// body), found by the parser the connection uses, over the whole stream as the connection mends
// it.
struct Expected {
    std::vector<bool> is_head;
    // The first request whose head comes so near the limit that the connection may fail there
    // instead of answering it and what follows.
    std::size_t may_end_at = SIZE_MAX;
};

Expected expected_answers(Conversation& c)
{
    Expected e;
    // What the parser reads: the stream with each request line's minor version mended, which
    // leaves every length as it was.
    std::string mended = c.stream;
    std::size_t at = 0;
    while (e.is_head.size() < MAX_REQUESTS && at < mended.size()) {
        at += empty_lines_before_request(std::string_view(mended).substr(at));
        if (at == mended.size())
            break;
        const std::size_t start = at;
        const std::size_t line_end = mended.find('\n', at);
        if (line_end != std::string::npos && line_end - at < HEADER_LIMIT && line_end > at &&
            mended[line_end - 1] == '\r')
            (void)mend_minor_version(std::span(mended.data() + at, line_end - 1 - at));
        RequestParser parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);
        parser.eager(true);
        error_code ec;
        // The parser sees at most a read buffer's worth of what is not parsed yet, as the
        // connection's does: a part that must be whole to be parsed (a head, a chunk line, the
        // trailer) and is longer than that fails the connection.
        while (!parser.is_done() && at < mended.size()) {
            std::size_t seen = std::min(mended.size() - at, READ_BUFFER_LIMIT);
            std::size_t n = parser.put(net::buffer(mended.data() + at, seen), ec);
            at += n;
            if (ec == http::error::need_more && n != 0)
                continue;
            if (ec)
                break;
        }
        if (!parser.is_done())
            break;
        // A transfer coding that does not end in chunked (or any from HTTP/1.0) leaves the
        // body's length unknown: the server closes without an answer.
        const auto& req = parser.get();
        if (req.find(http::field::transfer_encoding) != req.end() &&
            (!parser.chunked() || req.version() < 11))
            break;
        // The connection bounds the whole head, however its reads cut it; the parser here,
        // given it at once, counts its limit from the end of the request line.
        const std::size_t head_end = mended.find("\r\n\r\n", start);
        const std::size_t head_size =
            head_end == std::string::npos ? mended.size() - start : head_end + 4 - start;
        if (head_size > HEADER_LIMIT + HEAD_LIMIT_SLACK)
            break;
        if (head_size + HEAD_LIMIT_SLACK > HEADER_LIMIT)
            e.may_end_at = std::min(e.may_end_at, e.is_head.size());
        e.is_head.push_back(req.method() == http::verb::head);
        // A bad request is answered with 400, and the connection closes after it.
        if (!parser.get().keep_alive() || is_bad_request(req))
            break;
    }
    if (e.is_head.size() == MAX_REQUESTS) {
        // Nothing after the last request that is answered: the client half-closes there.
        c.stream.resize(at);
        while (!c.piece_ends.empty() && c.piece_ends.back() > at)
            c.piece_ends.pop_back();
        if (c.piece_ends.empty() || c.piece_ends.back() != at)
            c.piece_ends.push_back(at);
    }
    return e;
}

struct Observed {
    std::size_t answered = 0;
    bool is_closed_by_server = false; // an answer said "connection: close"
    bool has_bytes_after_close = false;
    bool is_malformed = false;
    bool has_bad_status = false;
    bool has_no_server_name = false;
    bool saw_end = false;
};

// The most heap in use at any allocation while a conversation runs, from every thread (the
// blocking pool's included); zero while none runs.
std::atomic<bool> IS_MEASURING{false};
std::atomic<std::size_t> HEAP_PEAK{0};

void note_allocation(const volatile void*, std::size_t)
{
    if (!IS_MEASURING.load(std::memory_order_relaxed))
        return;
    std::size_t now = __sanitizer_get_current_allocated_bytes();
    std::size_t peak = HEAP_PEAK.load(std::memory_order_relaxed);
    while (now > peak && !HEAP_PEAK.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_free(const volatile void*) {}

// Bytes sent on `s` that the peer has not read yet.
int unread_by_peer(Local::socket& s)
{
    int n = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

net::awaitable<void> send_pieces(Local::socket& s, const Conversation& c, Observed& o)
{
    auto ex = co_await net::this_coro::executor;
    std::size_t start = 0;
    for (std::size_t end : c.piece_ends) {
        auto [ec, n] = co_await net::async_write(
            s, net::buffer(c.stream.data() + start, end - start), use_nothrow);
        if (ec)
            break; // the server has closed; the rest goes nowhere
        start = end;
        for (int i = 0; i < SETTLE_ROUNDS && unread_by_peer(s) > 0; ++i)
            co_await net::post(ex, use_nothrow);
    }
    error_code ignored;
    s.shutdown(Local::socket::shutdown_send, ignored);
}

net::awaitable<void> read_answers(Local::socket& s, const Expected& e, Observed& o)
{
    beast::flat_buffer buffer(RESPONSE_BUFFER_LIMIT);
    for (;;) {
        http::response_parser<DiscardBody> parser;
        parser.header_limit(RESPONSE_HEADER_LIMIT);
        parser.body_limit(boost::none);
        if (o.answered < e.is_head.size() && e.is_head[o.answered])
            parser.skip(true);
        auto [ec, n] = co_await http::async_read(s, buffer, parser, use_nothrow);
        // A server that closes with request bytes still unread resets the connection; that is
        // an end as well, as long as no answer was cut short by it.
        if (ec == http::error::end_of_stream ||
            (ec == net::error::connection_reset && !parser.got_some())) {
            o.saw_end = true;
            co_return;
        }
        if (ec) {
            o.is_malformed = true;
            co_return;
        }
        const auto& res = parser.get();
        if (res.result_int() == 100 && res.version() == 11)
            continue; // the interim answer to "expect: 100-continue"; the real one follows
        const unsigned status = res.result_int();
        if (res.version() != 11 || (status != 200 && status != 404 && status != 400))
            o.has_bad_status = true;
        if (res["server"] != "Tandrel")
            o.has_no_server_name = true;
        ++o.answered;
        if (!res.keep_alive()) {
            // The end may already have been read with a body that runs to it, and a socket read
            // again after its end waits for nothing; what follows is looked at once the server
            // is done.
            o.is_closed_by_server = true;
            o.has_bytes_after_close = buffer.size() != 0;
            co_return;
        }
    }
}

// Once the server is gone: whether anything but the end is left to read.
bool has_bytes_left(Local::socket& s)
{
    char byte;
    return ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT) > 0;
}

void write_file(const std::string& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

net::io_context& io()
{
    static net::io_context ioc;
    return ioc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Everything the dispatcher can reach: a file, one of several chunks, a directory with an
    // index file and a subdirectory, and a name that needs percent-encoding.
    static char root[] = "/tmp/tandrel-fuzz-XXXXXX";
    if (!::mkdtemp(root) || ::chdir(root) != 0)
        fail("a scratch directory to serve");
    // Gone when the run ends normally; a crash leaves it for a look.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    write_file("hello.txt", "hello\n");
    write_file("big.bin", std::string(100000, 'b'));
    if (::mkdir("dir", 0755) != 0 || ::mkdir("dir/sub", 0755) != 0)
        fail("the scratch tree");
    write_file("dir/index.html", "<p>index</p>\n");
    write_file("dir/a b.txt", "a b\n");
    write_file("dir/sub/x", "x");
    (void)blocking_pool(); // its threads live for the whole run, not inside one input
    __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Conversation conversation = expand(data, size);
    const Expected expected = expected_answers(conversation);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("a socket pair");
    auto& ioc = io();
    ioc.restart();
    tcp::socket server_end(ioc);
    Local::socket client_end(ioc);
    error_code ec;
    server_end.assign(tcp::v4(), fds[0], ec);
    client_end.assign(Local(), fds[1], ec);

    Observed observed;
    const std::size_t heap_before = __sanitizer_get_current_allocated_bytes();
    HEAP_PEAK = heap_before;
    IS_MEASURING = true;
    int finished = 0;
    bool is_served = false;
    auto on_end = [&](std::exception_ptr e) {
        if (e)
            fail("no exception escapes a task");
        if (++finished == 3)
            ioc.stop();
    };
    auto work = net::make_work_guard(ioc);
    net::co_spawn(ioc,
                  connection_task(std::move(server_end), "192.0.2.1:40000", 8080, handle_response),
                  [&](std::exception_ptr e) {
                      is_served = true;
                      on_end(e);
                  });
    net::co_spawn(ioc, send_pieces(client_end, conversation, observed), on_end);
    net::co_spawn(ioc, read_answers(client_end, expected, observed), on_end);
    ioc.run_for(DEADLINE);
    work.reset();
    IS_MEASURING = false;

    require(is_served, "the connection ends once the client has half-closed");
    require(finished == 3, "the client is answered to the end");
    require(!observed.is_malformed, "every answer is well-formed HTTP");
    require(observed.saw_end || observed.is_closed_by_server, "the server closes the connection");
    if (observed.is_closed_by_server && has_bytes_left(client_end))
        observed.has_bytes_after_close = true;
    require(!observed.has_bad_status, "every answer is HTTP/1.1 with status 200, 404 or 400");
    require(!observed.has_no_server_name, "every answer names the server");
    require(!observed.has_bytes_after_close, "nothing follows an answer that closes");
    if (observed.is_closed_by_server)
        require(observed.answered <= expected.is_head.size(),
                "no answer without a complete request");
    else
        require(observed.answered == expected.is_head.size() ||
                    observed.answered == expected.may_end_at,
                "every complete request gets exactly one answer");
    require(HEAP_PEAK <= heap_before + HEAP_BOUND, "the connection holds a bounded amount of heap");
    return 0;
}
