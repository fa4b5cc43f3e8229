#include "main/file_send.hpp"

#include "local_response/local_response.hpp"
#include "main/mime_types.hpp"
#include "main/runtime.hpp"
#include "reader_inspector/reader_inspector.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/stream_file.hpp>
#include <boost/asio/this_coro.hpp>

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

// An open file read front to back, through io_uring while the ring has room.
class FileReader {
public:
    explicit FileReader(net::stream_file file) : file_(std::move(file)) {}

    net::awaitable<std::tuple<error_code, std::size_t>>
    async_read_some(net::mutable_buffer buf, net::as_tuple_t<net::use_awaitable_t<>> token)
    {
        if (RING_READS.fetch_add(1, std::memory_order_relaxed) < RING_READS_LIMIT) {
            auto result = co_await file_.async_read_some(buf, token);
            RING_READS.fetch_sub(1, std::memory_order_relaxed);
            co_return result;
        }
        RING_READS.fetch_sub(1, std::memory_order_relaxed);
        // The same file position as the ring's reads, which read from wherever the file is.
        // Named, not made inside the co_await, for GCC 12's sake (see dispatch.cpp).
        auto read = [fd = file_.native_handle(), buf] {
            ssize_t n;
            do
                n = ::read(fd, buf.data(), buf.size());
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return std::tuple(error_code(errno, boost::system::system_category()),
                                  std::size_t{0});
            if (n == 0)
                return std::tuple(error_code(net::error::eof), std::size_t{0});
            return std::tuple(error_code(), static_cast<std::size_t>(n));
        };
        co_return co_await run_blocking(read);
    }

private:
    net::stream_file file_;
};

// Opens `path` for reading if it is a regular file; -1 otherwise. Blocks, so it runs on the
// blocking pool. The index probe does not look at what it found and a name can be swapped for
// anything between the caller's stat and this open: a FIFO would hold the open forever and a
// directory would fail at its first read, so both are refused here.
int open_regular_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // io_uring would honour O_NONBLOCK and fail reads of cold pages with EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

net::awaitable<Response> file_send(std::filesystem::path path, std::uint64_t size, bool show_html)
{
    int fd = co_await run_blocking([&path] { return open_regular_file(path); });
    if (fd < 0)
        co_return not_found();

    Response res;
    res.head.set("content-type", content_type_for(path.native(), show_html));
    res.head.set("content-length", std::to_string(size));
    res.head.set("server", SERVER_NAME);

    // Reads go through io_uring: measured against a trip to the blocking pool per read, serving a
    // cached 1 GiB file over loopback, they were two to three times faster.
    net::stream_file file(co_await net::this_coro::executor);
    error_code ec;
    file.assign(fd, ec);
    if (ec) {
        ::close(fd);
        co_return not_found();
    }
    res.body = std::make_unique<ReaderInspector<FileReader>>(FileReader(std::move(file)),
                                                             FILE_CHUNK_CAPACITY);
    co_return res;
}
