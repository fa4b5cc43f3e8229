#include "main/file_send.hpp"

#include "local_response/local_response.hpp"
#include "main/mime_types.hpp"
#include "main/runtime.hpp"
#include "reader_inspector/reader_inspector.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <tuple>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/random_access_file.hpp>

using boost::system::error_code;

namespace {

// The largest piece read from a file and handed to the connection at a time.
constexpr std::size_t FILE_CHUNK_CAPACITY = 32768;

// Asio 1.81 takes at most 128 completions from the io_uring ring each time the ring's eventfd
// wakes its reactor, and nothing wakes it again for the ones left behind: when more reads than
// that finish at once, the rest wait for some later read to finish, and forever once none is
// under way (with two thousand downloads at once, three in four stalled for good). With at most
// this many reads in the ring, every wake-up takes all of them; reads beyond it go through the
// blocking pool, which is slower but has no such limit.
constexpr int RING_READS_LIMIT = 64;
std::atomic<int> RING_READS{0};

using ReadResult = std::tuple<error_code, std::size_t>;

ReadResult read_result(ssize_t n)
{
    if (n < 0)
        return {error_code(errno, boost::system::system_category()), 0};
    if (n == 0)
        return {net::error::eof, 0};
    return {error_code(), static_cast<std::size_t>(n)};
}

// An open file read front to back. Pages already in memory are copied out at once on the
// calling thread; a read that would wait for the disk goes to io_uring while the ring has room,
// else to the blocking pool, so that a slow disk never stalls a worker thread.
class FileReader {
public:
    explicit FileReader(net::random_access_file file) : file_(std::move(file)) {}

    net::awaitable<ReadResult> async_read_some(net::mutable_buffer buf,
                                               net::as_tuple_t<net::use_awaitable_t<>> token)
    {
        auto result = co_await read_at(buf, token);
        offset_ += std::get<1>(result);
        co_return result;
    }

private:
    net::awaitable<ReadResult> read_at(net::mutable_buffer buf,
                                       net::as_tuple_t<net::use_awaitable_t<>> token)
    {
        const int fd = file_.native_handle();
        if (try_nowait_) {
            iovec iov{buf.data(), buf.size()};
            ssize_t n;
            do
                n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset_), RWF_NOWAIT);
            while (n < 0 && errno == EINTR);
            if (n >= 0 || errno != EAGAIN) {
                // A file system without the flag answers so every time.
                if (n >= 0 || errno != EOPNOTSUPP)
                    co_return read_result(n);
                try_nowait_ = false;
            }
        }
        if (!blocking_) {
            // io_uring honours O_NONBLOCK and would fail reads of cold pages with EAGAIN.
            int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                co_return ReadResult(error_code(errno, boost::system::system_category()), 0);
            blocking_ = true;
        }
        if (RING_READS.fetch_add(1, std::memory_order_relaxed) < RING_READS_LIMIT) {
            auto result = co_await file_.async_read_some_at(offset_, buf, token);
            RING_READS.fetch_sub(1, std::memory_order_relaxed);
            co_return result;
        }
        RING_READS.fetch_sub(1, std::memory_order_relaxed);
        // Named, not made inside the co_await, for GCC 12's sake (see dispatch.cpp).
        auto read = [fd, buf, offset = static_cast<off_t>(offset_)] {
            ssize_t n;
            do
                n = ::pread(fd, buf.data(), buf.size(), offset);
            while (n < 0 && errno == EINTR);
            return read_result(n);
        };
        co_return co_await run_blocking(read);
    }

    net::random_access_file file_;
    std::uint64_t offset_ = 0;
    bool try_nowait_ = true;
    bool blocking_ = false;
};

} // namespace

Response file_send(const net::any_io_executor& ex, UniqueFd fd, std::uint64_t size,
                   std::string_view name, bool show_html)
{
    Response res;
    res.head.set("content-type", content_type_for(name, show_html));
    res.head.set("content-length", std::to_string(size));
    res.head.set("server", SERVER_NAME);

    net::random_access_file reader(ex);
    error_code ec;
    reader.assign(fd.get(), ec);
    if (ec)
        return not_found();
    fd.release();
    // A file smaller than a chunk takes a buffer of its own size: reading past the length that
    // "content-length" promised would be of no use.
    res.body = std::make_unique<ReaderInspector<FileReader>>(
        FileReader(std::move(reader)),
        static_cast<std::size_t>(std::min<std::uint64_t>(size, FILE_CHUNK_CAPACITY)));
    return res;
}
