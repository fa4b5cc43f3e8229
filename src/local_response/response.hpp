#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;
namespace http = boost::beast::http;

// The most chunks a stream keeps valid at once.
inline constexpr std::size_t MAX_HELD_CHUNKS = 8;

// A body fed piece by piece while the connection sends it (a file, a ZIP pipe).
class ChunkStream {
public:
    virtual ~ChunkStream() = default;

    // The next chunk, valid until chunks_held() more have been pulled. An empty buffer is the end
    // of the body; an error ends it too and is reported once, after which the stream only
    // reports its end. All but net::error::would_block: nothing has come for a while (the body's
    // maker is busy elsewhere), and the next pull waits again.
    virtual net::awaitable<boost::system::result<net::const_buffer>> next_chunk() = 0;

    // How many of the latest chunks stay valid together (1 to MAX_HELD_CHUNKS), so that the
    // connection can send them in one write.
    virtual std::size_t chunks_held() const { return 1; }

    // Whether the next chunk is there already, so that pulling it will not wait.
    virtual bool is_next_chunk_ready() const { return false; }

    // Whether send_in_kernel may ever send anything, so that the connection can write the head
    // on its own first.
    virtual bool can_send_in_kernel() const { return false; }

    // Sends up to `limit` of the next bytes of the body to the non-blocking socket `socket`
    // without passing them through user memory (a file whose pages are in memory goes out with
    // sendfile), counted as the chunks that reading them would have made. Nothing when that is
    // not possible without waiting on a disk: the caller pulls a chunk instead. Fails with
    // would_block when the socket is full.
    virtual std::optional<boost::system::result<std::size_t>> send_in_kernel(int socket,
                                                                             std::uint64_t limit)
    {
        (void)socket;
        (void)limit;
        return std::nullopt;
    }
};

// Every answer of the server: status and ordered headers, and one of three kinds of body: a
// constant of the program, a text owned by the response, or a stream. The connection code adds
// "date" and the framing headers.
struct Response {
    http::response_header<> head;
    std::variant<std::string_view, std::string, std::unique_ptr<ChunkStream>> body;
};
