#include "main/file_send.hpp"

#include "base/kernel_features.hpp"
#include "base/local_mounts.hpp"
#include "base/runtime.hpp"
#include "local_response/local_response.hpp"
#include "main/mime_types.hpp"
#include "reader_inspector/reader_inspector.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/sendfile.h>
#include <sys/syscall.h>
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

// The most bytes handed to one sendfile(2) call.
constexpr std::uint64_t SEND_IN_KERNEL_LIMIT = 1 << 20;

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

struct CacheStatRange {
    std::uint64_t off;
    std::uint64_t len;
};

struct CacheStat {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};

// Whether every page of the byte range is in the page cache, so that sending it waits on no disk.
// A failure says no: the bytes are read instead.
bool is_in_page_cache(int fd, std::uint64_t offset, std::uint64_t len)
{
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    CacheStatRange range{offset, len};
    CacheStat status{};
    if (::syscall(SYS_cachestat, fd, &range, &status, 0) != 0)
        return false;
    const std::uint64_t pages = (offset + len + page - 1) / page - offset / page;
    return status.nr_cache >= pages;
}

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
// else to the blocking pool, so that a slow disk never stalls a worker thread. Where the kernel
// refuses io_uring, the file is never handed to Asio's file service (which would fail to set up
// its ring), and every read that would wait goes to the pool.
class FileReader {
public:
    explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
    explicit FileReader(net::random_access_file file) : ring_file_(std::move(file)) {}

    net::awaitable<ReadResult> async_read_some(net::mutable_buffer buf,
                                               net::as_tuple_t<net::use_awaitable_t<>> token)
    {
        auto result = co_await read_at(buf, token);
        offset_ += std::get<1>(result);
        co_return result;
    }

    // Sends with sendfile(2) what the page cache holds of the next `limit` bytes (at most
    // SEND_IN_KERNEL_LIMIT); nothing when some of it would have to come from the disk, or when
    // the kernel cannot tell (cachestat(2) came with Linux 6.5). Only a local file system's
    // pages go this way: a network file system or FUSE may check with its server before it
    // hands out pages in memory, and the worker would wait for that.
    std::optional<boost::system::result<std::size_t>> send_in_kernel(int socket,
                                                                     std::uint64_t limit)
    {
        if (!kernel_features().has_cache_status)
            return std::nullopt;
        const int fd = native_handle();
        if (!is_on_local_mount_)
            is_on_local_mount_ = is_on_known_local_mount(fd);
        if (!*is_on_local_mount_)
            return std::nullopt;
        const std::uint64_t len = std::min(limit, SEND_IN_KERNEL_LIMIT);
        if (!is_in_page_cache(fd, offset_, len))
            return std::nullopt;
        off_t at = static_cast<off_t>(offset_);
        ssize_t n;
        do
            n = ::sendfile(socket, fd, &at, static_cast<std::size_t>(len));
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return error_code(errno, boost::system::system_category());
        if (n == 0)
            return std::nullopt; // the file ended early: reading it reports that
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

private:
    net::awaitable<ReadResult> read_at(net::mutable_buffer buf,
                                       net::as_tuple_t<net::use_awaitable_t<>> token)
    {
        const int fd = native_handle();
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
        if (ring_file_) {
            if (!blocking_) {
                // io_uring honours O_NONBLOCK and would fail reads of cold pages with EAGAIN.
                int flags = ::fcntl(fd, F_GETFL);
                if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                    co_return ReadResult(error_code(errno, boost::system::system_category()), 0);
                blocking_ = true;
            }
            if (RING_READS.fetch_add(1, std::memory_order_relaxed) < RING_READS_LIMIT) {
                auto result = co_await ring_file_->async_read_some_at(offset_, buf, token);
                RING_READS.fetch_sub(1, std::memory_order_relaxed);
                co_return result;
            }
            RING_READS.fetch_sub(1, std::memory_order_relaxed);
        }
        auto read = [](int from, net::mutable_buffer into, off_t at) {
            ssize_t n;
            do
                n = ::pread(from, into.data(), into.size(), at);
            while (n < 0 && errno == EINTR);
            return read_result(n);
        };
        auto result = co_await run_blocking(read, fd, buf, static_cast<off_t>(offset_));
        if (!result)
            co_return ReadResult(result.error(), 0);
        co_return *result;
    }

    int native_handle() { return ring_file_ ? ring_file_->native_handle() : fd_.get(); }

    // The file is owned by one of these: the ring's file object when io_uring is there.
    UniqueFd fd_;
    std::optional<net::random_access_file> ring_file_;
    std::uint64_t offset_ = 0;
    std::optional<bool> is_on_local_mount_;
    bool try_nowait_ = true;
    bool blocking_ = false;
};

// A reader of `fd` that reads through io_uring where the kernel allows it.
boost::system::result<FileReader> make_file_reader(const net::any_io_executor& ex, UniqueFd fd)
{
    if (!kernel_features().has_io_uring)
        return FileReader(std::move(fd));
    net::random_access_file file(ex);
    error_code ec;
    file.assign(fd.get(), ec);
    if (ec)
        return ec;
    fd.release();
    return FileReader(std::move(file));
}

} // namespace

Response file_send(const net::any_io_executor& ex, UniqueFd fd, std::uint64_t size,
                   std::string_view name, bool show_html)
{
    Response res;
    res.head.set("content-type", content_type_for(name, show_html));
    res.head.set("content-length", std::to_string(size));
    res.head.set("server", SERVER_NAME);

    auto reader = make_file_reader(ex, std::move(fd));
    if (!reader)
        return not_found();
    // A file smaller than a chunk takes a buffer of its own size: reading past the length that
    // "content-length" promised would be of no use.
    res.body = std::make_unique<ReaderInspector<FileReader>>(
        std::move(*reader),
        static_cast<std::size_t>(std::min<std::uint64_t>(size, FILE_CHUNK_CAPACITY)));
    return res;
}
