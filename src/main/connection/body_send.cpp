#include "main/connection/body_send.hpp"

#include "base/file_bytes.hpp"
#include "base/runtime.hpp"
#include "reader_inspector/reader_inspector.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>

using boost::system::error_code;
using net::ip::tcp;

namespace {

// The largest piece of a file read and sent at a time.
constexpr std::size_t FILE_CHUNK_CAPACITY = 32768;

// The least room of the chunks of a whole file, for the rest of one that grew after it was
// thought empty or tiny. Kept this small, a small file's buffer still comes from the allocator's
// cache of the thread: a buffer beyond it costs every answer more than a grown file ever saves.
constexpr std::uint64_t GROWN_FILE_CHUNK = 1024;

// Files of at least this length go out with sendfile while their pages are in memory: for a
// shorter one, the head and the one chunk that holds it cost a single write.
constexpr std::uint64_t SEND_CACHED_MIN = 65536;

// The socket as an Asio write stream whose writes carry `flags`.
class FlaggedSocket {
public:
    using executor_type = tcp::socket::executor_type;

    FlaggedSocket(tcp::socket& socket, int flags) : socket_(socket), flags_(flags) {}

    executor_type get_executor() { return socket_.get_executor(); }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return socket_.async_send(buffers, flags_, std::forward<Token>(token));
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec)
    {
        return socket_.send(buffers, flags_, ec);
    }

private:
    tcp::socket& socket_;
    int flags_;
};

// Writes what the non-blocking socket takes of `buffers` at once: the outcome when it took them
// all or failed; nothing when it is full, `written` bytes in.
std::optional<error_code> write_at_once(tcp::socket& socket,
                                        std::span<const net::const_buffer> buffers,
                                        bool more_follows, std::size_t& written)
{
    FlaggedSocket writer(socket, more_follows ? MSG_MORE : 0);
    error_code ec;
    written = net::write(writer, buffers, ec);
    if (ec == net::error::would_block)
        return std::nullopt;
    return ec;
}

// Writes the rest of `buffers` after their first `written` bytes, as the socket takes them.
net::awaitable<error_code> write_rest(tcp::socket& socket,
                                      std::span<const net::const_buffer> buffers,
                                      std::size_t written, bool more_follows)
{
    FlaggedSocket writer(socket, more_follows ? MSG_MORE : 0);
    boost::beast::buffers_suffix<std::span<const net::const_buffer>> rest(buffers);
    rest.consume(written);
    auto [ec, n] = co_await net::async_write(writer, rest, use_nothrow);
    co_return ec;
}

// A file body read, or passed to the socket by sendfile, from where its sending has got to. The
// file's length as the last read that got bytes saw it goes to `length_seen`.
class FileBodyReader {
public:
    FileBodyReader(FileBody& body, std::optional<std::uint64_t>& length_seen)
        : body_(&body), length_seen_(&length_seen)
    {
    }

    net::awaitable<boost::system::result<std::size_t>> read_some(net::mutable_buffer buf)
    {
        co_return took(
            co_await read_block(body_->file.fd->get(), body_->offset, buf, blocking_pool()));
    }

    // read_some() when the bytes are in memory; nothing when they are to be read on the pool.
    std::optional<boost::system::result<std::size_t>> read_now(net::mutable_buffer buf)
    {
        Block block = read_block(body_->file.fd->get(), body_->offset, buf, Access::cached_only);
        if (block.would_block)
            return std::nullopt;
        return took(block);
    }

    std::optional<boost::system::result<std::size_t>> pass_to(int socket, std::uint64_t limit)
    {
        auto sent = send_cached(socket, body_->file.fd->get(), body_->offset, limit);
        if (sent && *sent)
            body_->offset += **sent;
        return sent;
    }

private:
    boost::system::result<std::size_t> took(const Block& block)
    {
        if (!block.filled)
            return block.filled.error();
        body_->offset += *block.filled;
        if (block.length)
            *length_seen_ = block.length;
        return *block.filled;
    }

    FileBody* body_;
    std::optional<std::uint64_t>* length_seen_;
};

// The length of the open file `fd` now; nothing when its status cannot be read.
std::optional<std::uint64_t> length_now(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Moves the file from the page cache to the socket while the cache holds the next bytes; `left`
// counts down. The outcome once the body is sent or has failed; nothing when the next bytes
// must be read.
net::awaitable<std::optional<error_code>>
send_from_page_cache(tcp::socket& socket, std::uint64_t& left,
                     ReaderInspector<FileBodyReader>& chunks)
{
    while (left != 0) {
        auto sent = chunks.pass_to(socket.native_handle(), left);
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

net::awaitable<error_code> send_file_body(tcp::socket& socket, const HeadMaker& heads,
                                          FileBody& body)
{
    // What the head says, and what is still to send of it.
    std::uint64_t length = body.length;
    std::uint64_t left = length;
    // A whole file's first read asks for a byte more than it is thought to hold: getting it shows
    // that the file has grown, and the status after the read says by how much. Its chunks have
    // room for a grown file's rest.
    const std::uint64_t first_ask = body.is_whole_file ? left + 1 : left;
    const std::uint64_t capacity =
        body.is_whole_file ? std::max(first_ask, GROWN_FILE_CHUNK) : first_ask;
    std::optional<std::uint64_t> length_seen;
    ReaderInspector<FileBodyReader> chunks(
        FileBodyReader(body, length_seen),
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, FILE_CHUNK_CAPACITY)));
    // A file going out in the kernel needs its head written first; any other keeps head and
    // first chunk in one write.
    const bool in_kernel = left >= SEND_CACHED_MIN && may_send_cached(body.file.fd->get());
    HeadText head;
    if (in_kernel) {
        if (body.is_whole_file)
            length = left = length_now(body.file.fd->get()).value_or(length);
        head = heads.head(length);
        std::array head_only{net::buffer(std::string_view(head))};
        if (auto ec = co_await write_all(socket, head_only, true))
            co_return ec;
    }
    for (;;) {
        if (in_kernel) {
            if (auto outcome = co_await send_from_page_cache(socket, left, chunks))
                co_return *outcome;
        }
        const bool is_first = head.empty();
        // A file that fails before its first byte leaves the head unsent too.
        const std::uint64_t ask = is_first ? first_ask : left;
        auto now = chunks.next_chunk_now(ask);
        auto chunk = now ? *now : co_await chunks.next_chunk(ask);
        if (!chunk)
            co_return chunk.error();
        if (is_first && body.is_whole_file) {
            // Nothing read from the start: the file is empty now.
            length = left = chunk->size() == 0 ? 0 : length_seen.value_or(chunk->size());
        }
        if (chunk->size() == 0 && left != 0)
            co_return make_error_code(boost::beast::http::error::partial_message);
        left -= chunk->size();
        if (is_first)
            head = heads.head(length);
        std::array buffers{net::buffer(std::string_view(head)), *chunk};
        std::span<const net::const_buffer> batch(buffers);
        if (!is_first)
            batch = batch.subspan(1);
        // Mostly the socket takes the batch at once, without the cost of a coroutine.
        std::size_t written = 0;
        auto outcome = write_at_once(socket, batch, false, written);
        if (!outcome)
            outcome = co_await write_rest(socket, batch, written, false);
        if (*outcome)
            co_return *outcome;
        if (left == 0)
            co_return error_code{};
    }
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

using StreamChunks = ReaderInspector<PipeReader>;

// The next chunk of a body made while it is sent. Such a body may have nothing to send for long
// (a ZIP archive while its walk goes through empty directories): its maker then says so between
// pieces of its work (would_block), and each time the client's end is looked at. A client that
// has gone ends the response there, and its stream, dropped with it, tells the maker to stop.
// Watching the socket through every wait for a chunk would tell sooner, but would cost most waits
// a race of two operations, a fifth of the throughput.
net::awaitable<boost::system::result<net::const_buffer>>
next_chunk_while_client_stays(tcp::socket& socket, StreamChunks& chunks)
{
    for (;;) {
        auto chunk = co_await chunks.next_chunk();
        if (chunk || chunk.error() != net::error::would_block)
            co_return chunk;
        if (auto gone = client_gone(socket))
            co_return gone;
    }
}

// The head and the chunks of a stream that go out in one write, each chunk its own frame when
// the stream is chunked: fewer writes, the same bytes on the wire.
class Batch {
public:
    explicit Batch(bool is_chunked) : is_chunked_(is_chunked) {}

    void add_head(std::string_view head) { add(net::buffer(head)); }

    void add_chunk(net::const_buffer data)
    {
        if (!is_chunked_) {
            add(data);
        } else {
            frames_[chunks_].emplace(boost::beast::http::make_chunk(data));
            for (net::const_buffer b : boost::beast::buffers_range_ref(*frames_[chunks_]))
                add(b);
        }
        ++chunks_;
    }

    void add_end()
    {
        if (!is_chunked_)
            return;
        for (net::const_buffer b : boost::beast::buffers_range_ref(LAST_CHUNK))
            add(b);
    }

    std::size_t chunks() const { return chunks_; }
    std::span<const net::const_buffer> buffers() const { return {buffers_.data(), size_}; }

private:
    using Frame = boost::beast::http::chunk_body<net::const_buffer>;
    // Size line, extensions, line end, data, line end.
    static constexpr std::size_t FRAME_BUFFERS = 5;
    static inline const auto LAST_CHUNK = boost::beast::http::make_chunk_last();

    void add(net::const_buffer b) { buffers_.at(size_++) = b; }

    bool is_chunked_;
    std::size_t chunks_ = 0;
    std::size_t size_ = 0;
    std::array<std::optional<Frame>, MAX_HELD_CHUNKS> frames_;
    // The head, the chunks, the last chunk.
    std::array<net::const_buffer, 1 + FRAME_BUFFERS * MAX_HELD_CHUNKS + FRAME_BUFFERS> buffers_;
};

// Sends a stream framed in the chunked coding if `is_chunked`, else as it comes. A stream of a
// known `length` goes out as exactly that many bytes: one that ends short fails.
net::awaitable<error_code> send_stream(tcp::socket& socket, std::string_view head,
                                       PipeReader& reader, bool is_chunked,
                                       std::optional<std::uint64_t> length)
{
    // The chunks that the pipe holds at a time go out together.
    StreamChunks chunks(std::move(reader),
                        StreamChunks::Held{PIPE_CAPACITY / StreamChunks::DEFAULT_CAPACITY});
    // A body made while it is sent may be long in coming (a ZIP archive's first bytes wait
    // until its walk finds a file): its head goes out at once, so that the client sees the
    // answer start.
    bool is_head_sent = false;
    if (!chunks.is_next_chunk_ready()) {
        std::array head_only{net::buffer(head)};
        if (auto ec = co_await write_all(socket, head_only))
            co_return ec;
        is_head_sent = true;
    }
    for (;;) {
        // What the stream has ready goes out in one write, up to the chunks it keeps valid.
        Batch batch(is_chunked);
        if (!is_head_sent)
            batch.add_head(head);
        error_code failure;
        bool is_done = false;
        do {
            auto chunk = co_await next_chunk_while_client_stays(socket, chunks);
            if (!chunk) {
                failure = chunk.error();
                break;
            }
            if (chunk->size() == 0) {
                if (length && *length != 0) {
                    failure = boost::beast::http::error::partial_message;
                    break;
                }
                batch.add_end();
                is_done = true;
                break;
            }
            if (!length) {
                batch.add_chunk(*chunk);
                continue;
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), *length));
            batch.add_chunk(net::buffer(chunk->data(), n));
            *length -= n;
            if (*length == 0) {
                is_done = true;
                break;
            }
        } while (batch.chunks() < chunks.chunks_held() && chunks.is_next_chunk_ready());

        // A stream that fails before its first byte leaves the head unsent too.
        if (failure && !is_head_sent && batch.chunks() == 0)
            co_return failure;
        const bool more_follows = !is_done && !failure && chunks.is_next_chunk_ready();
        if (auto ec = co_await write_all(socket, batch.buffers(), more_follows))
            co_return ec;
        is_head_sent = true;
        if (failure || is_done)
            co_return failure;
    }
}

// The head and a body held in memory.
net::awaitable<error_code> send_text_body(tcp::socket& socket, const HeadMaker& heads,
                                          std::string_view text)
{
    const HeadText head = heads.head(text.size());
    std::array buffers{net::buffer(std::string_view(head)), net::buffer(text)};
    std::size_t written = 0;
    auto outcome = write_at_once(socket, buffers, false, written);
    if (!outcome)
        outcome = co_await write_rest(socket, buffers, written, false);
    co_return *outcome;
}

net::awaitable<error_code> send_stream_body(tcp::socket& socket, const HeadMaker& heads, Body& body,
                                            bool is_chunked)
{
    const HeadText head = heads.head(body_length(body));
    if (auto* sized = std::get_if<SizedStream>(&body))
        co_return co_await send_stream(socket, head, sized->reader, false, sized->length);
    co_return co_await send_stream(socket, head, std::get<PipeReader>(body), is_chunked,
                                   std::nullopt);
}

} // namespace

net::awaitable<error_code> write_all(tcp::socket& socket,
                                     std::span<const net::const_buffer> buffers, bool more_follows)
{
    std::size_t written = 0;
    if (auto outcome = write_at_once(socket, buffers, more_follows, written))
        co_return *outcome;
    co_return co_await write_rest(socket, buffers, written, more_follows);
}

// Not a coroutine itself: it only picks the sender of its body's kind, which the caller awaits.
net::awaitable<error_code> send_body(tcp::socket& socket, const HeadMaker& heads, Body& body,
                                     bool is_chunked)
{
    if (auto* file = std::get_if<FileBody>(&body))
        return send_file_body(socket, heads, *file);
    if (auto* owned = std::get_if<std::string>(&body))
        return send_text_body(socket, heads, *owned);
    if (auto* shared = std::get_if<SharedText>(&body))
        return send_text_body(socket, heads, **shared);
    if (auto* text = std::get_if<std::string_view>(&body))
        return send_text_body(socket, heads, *text);
    return send_stream_body(socket, heads, body, is_chunked);
}
