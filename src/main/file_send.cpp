#include "main/file_send.hpp"

#include "local_response/local_response.hpp"
#include "main/mime_types.hpp"
#include "main/runtime.hpp"
#include "reader_inspector/reader_inspector.hpp"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/stream_file.hpp>
#include <boost/asio/this_coro.hpp>

using boost::system::error_code;

namespace {

// The largest piece read from a file and handed to the connection at a time.
constexpr std::size_t FILE_CHUNK_CAPACITY = 32768;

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
    res.body =
        std::make_unique<ReaderInspector<net::stream_file>>(std::move(file), FILE_CHUNK_CAPACITY);
    co_return res;
}
