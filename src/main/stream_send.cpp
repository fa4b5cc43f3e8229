#include "main/stream_send.hpp"

#include "base/runtime.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

using boost::system::error_code;
using net::ip::tcp;

namespace {

// Bodies of at least this length go out in the kernel where their stream can do that: for a
// shorter one, the head and the one chunk that holds it cost a single write.
constexpr std::uint64_t SEND_IN_KERNEL_MIN = 65536;

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

// Room for a chunk's size line: up to 16 hex digits and the line end.
constexpr std::size_t SIZE_LINE_CAPACITY = 18;

// The head and the chunks that go out in one write, framed for the chunked coding when the
// body uses it. Every chunk stays its own frame: fewer writes, the same bytes on the wire.
class Batch {
public:
    explicit Batch(bool is_chunked) : is_chunked_(is_chunked) {}

    void add_head(std::string_view head) { buffers_[size_++] = net::buffer(head); }

    void add_chunk(net::const_buffer data)
    {
        if (is_chunked_) {
            auto& line = size_lines_[chunks_];
            auto [end, ec] =
                std::to_chars(line.data(), line.data() + line.size() - 2, data.size(), 16);
            *end++ = '\r';
            *end++ = '\n';
            buffers_[size_++] =
                net::buffer(line.data(), static_cast<std::size_t>(end - line.data()));
            buffers_[size_++] = data;
            buffers_[size_++] = net::buffer(CRLF);
        } else {
            buffers_[size_++] = data;
        }
        ++chunks_;
    }

    void add_end()
    {
        if (is_chunked_)
            buffers_[size_++] = net::buffer(LAST_CHUNK);
    }

    std::size_t chunks() const { return chunks_; }
    std::span<const net::const_buffer> buffers() const { return {buffers_.data(), size_}; }

private:
    bool is_chunked_;
    std::size_t chunks_ = 0;
    std::size_t size_ = 0;
    std::array<std::array<char, SIZE_LINE_CAPACITY>, MAX_HELD_CHUNKS> size_lines_;
    // The head, three buffers per chunk, the end.
    std::array<net::const_buffer, 2 + 3 * MAX_HELD_CHUNKS> buffers_;
};

// Moves the body from the page cache to the socket while the stream can; `left` counts down.
// The outcome once the body is sent or has failed; nothing when the stream cannot go on that way
// now, and a chunk must be pulled.
net::awaitable<std::optional<error_code>>
send_from_page_cache(tcp::socket& socket, ChunkStream& stream, std::uint64_t& left)
{
    while (left != 0) {
        auto sent = stream.send_in_kernel(socket.native_handle(), left);
        if (!sent)
            co_return std::nullopt;
        if (*sent) {
            left -= **sent;
            continue;
        }
        if (sent->error() != net::error::would_block)
            co_return sent->error();
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// Why the client is gone (it has closed its end, or the connection failed), or nothing while it
// is there. Only a look: a request it has pipelined stays in the socket for the connection.
error_code client_gone(tcp::socket& socket)
{
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0)
        return n == 0 ? error_code(net::error::eof) : error_code();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return {};
    return {errno, boost::system::system_category()};
}

// The next chunk of a body made while it is sent. Such a body may have nothing to send for long
// (a ZIP archive while its walk goes through empty directories): its maker then says so between
// pieces of its work (would_block), and each time the client's end is looked at. A client that
// has gone ends the response there, and its stream, dropped with it, tells the maker to stop.
// Watching the socket through every wait for a chunk would tell sooner, but would cost most waits
// (one every few dozen KiB of file data) a race of two operations, a fifth of the throughput.
net::awaitable<boost::system::result<net::const_buffer>>
next_chunk_while_client_stays(tcp::socket& socket, ChunkStream& stream)
{
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (chunk || chunk.error() != net::error::would_block)
            co_return chunk;
        if (auto gone = client_gone(socket))
            co_return gone;
    }
}

} // namespace

net::awaitable<error_code> send_stream(SocketWriter& writer, std::string head, ChunkStream& stream,
                                       std::optional<std::uint64_t> length, bool is_chunked)
{
    std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
    bool is_head_sent = false;
    // Only a body of known length goes out in the kernel: chunked framing needs the bytes.
    const bool in_kernel = length && *length >= SEND_IN_KERNEL_MIN && stream.can_send_in_kernel();
    // A body going out in the kernel needs its head written first. A body made while it is sent
    // may be long in coming (a ZIP archive's first bytes wait until its walk finds a file): its
    // head goes out at once, so that the client sees the answer start. Any other body of known
    // length keeps head and first chunk in one write.
    if (in_kernel || (!length && !stream.is_next_chunk_ready())) {
        writer.more_follows = in_kernel;
        std::array head_only{net::const_buffer(net::buffer(head))};
        if (auto ec = co_await write_all(writer, head_only))
            co_return ec;
        is_head_sent = true;
    }

    const std::size_t held = std::min(stream.chunks_held(), MAX_HELD_CHUNKS);
    for (;;) {
        if (in_kernel) {
            if (auto result = co_await send_from_page_cache(writer.socket(), stream, left))
                co_return *result;
        }

        // What the stream has ready goes out in one write, up to the chunks it keeps valid.
        Batch batch(is_chunked);
        if (!is_head_sent)
            batch.add_head(head);
        error_code failure;
        bool is_done = false;
        do {
            boost::system::result<net::const_buffer> chunk;
            if (length)
                chunk = co_await stream.next_chunk();
            else
                chunk = co_await next_chunk_while_client_stays(writer.socket(), stream);
            if (!chunk) {
                failure = chunk.error();
                break;
            }
            net::const_buffer piece = *chunk;
            if (piece.size() == 0) {
                if (length && left != 0)
                    failure = make_error_code(boost::beast::http::error::partial_message);
                else
                    batch.add_end();
                is_done = true;
                break;
            }
            if (piece.size() >= left) {
                batch.add_chunk(net::buffer(piece.data(), static_cast<std::size_t>(left)));
                left = 0;
                is_done = true;
                break;
            }
            left -= piece.size();
            batch.add_chunk(piece);
        } while (batch.chunks() < held && stream.is_next_chunk_ready());

        // A stream that fails before its first byte leaves the head unsent too.
        if (failure && !is_head_sent && batch.chunks() == 0)
            co_return failure;
        writer.more_follows = !is_done && !failure && stream.is_next_chunk_ready();
        if (auto ec = co_await write_all(writer, batch.buffers()))
            co_return ec;
        is_head_sent = true;
        if (failure || is_done)
            co_return failure;
    }
}
