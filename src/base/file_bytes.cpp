#include "base/file_bytes.hpp"

#include "base/kernel_features.hpp"
#include "base/local_mounts.hpp"
#include "base/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

// The most bytes handed to one sendfile(2) call. Over loopback a quarter MiB at a time moved a
// cached 1 GiB file 5 to 10% faster than 1 MiB at a time; smaller was slower again.
constexpr std::uint64_t SEND_CACHED_LIMIT = 256 << 10;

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

// Whether every page of the byte range is in the page cache. A failure says no.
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

Block read_block_blocking(int fd, std::uint64_t offset, net::mutable_buffer buf)
{
    return read_block(fd, offset, buf, Access::may_wait);
}

} // namespace

Block read_block(int fd, std::uint64_t offset, net::mutable_buffer buf, Access access)
{
    auto* data = static_cast<char*>(buf.data());
    const bool cached_only = access == Access::cached_only;
    Block block{0};
    std::size_t total = 0;
    while (total < buf.size()) {
        const std::size_t asked = buf.size() - total;
        iovec part{data + total, asked};
        ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(offset + total),
                              cached_only ? RWF_NOWAIT : 0);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            // Short: the end of the file as it is now, or of what memory holds of it. The
            // status below tells which, without a read that finds nothing.
            if (static_cast<std::size_t>(n) < asked)
                break;
        } else if (n == 0) {
            block.is_at_end = true;
            break;
        } else if (cached_only && (errno == EAGAIN || errno == EOPNOTSUPP)) {
            if (total == 0)
                return Block{0, false, true};
            break;
        } else if (errno != EINTR) {
            return {error_code(errno, boost::system::system_category())};
        }
    }
    // A file cut shorter while it is read has its length set first and the cut part of its last
    // page zeroed after: a read that took the old length may have copied those zeros, bytes the
    // file never held. The length now tells where they may begin.
    struct stat st {};
    if (total != 0 && ::fstat(fd, &st) == 0) {
        const auto length = static_cast<std::uint64_t>(st.st_size);
        block.length = length;
        if (length <= offset + total) {
            total = static_cast<std::size_t>(length > offset ? length - offset : 0);
            block.is_at_end = true;
        }
    }
    block.filled = total;
    return block;
}

net::awaitable<Block> read_block(int fd, std::uint64_t offset, net::mutable_buffer buf,
                                 BlockingPool& pool)
{
    Block block = read_block(fd, offset, buf, Access::cached_only);
    if (!block.would_block)
        co_return block;
    auto read = co_await run_blocking(pool, lane_of_file(fd), read_block_blocking, fd, offset, buf);
    co_return read ? *read : Block{read.error()};
}

bool may_send_cached(int fd)
{
    return kernel_features().has_cache_status && is_on_known_local_mount(fd);
}

std::optional<boost::system::result<std::size_t>>
send_cached(int socket, int fd, std::uint64_t offset, std::uint64_t limit)
{
    const std::uint64_t len = std::min(limit, SEND_CACHED_LIMIT);
    if (!is_in_page_cache(fd, offset, len))
        return std::nullopt;
    off_t at = static_cast<off_t>(offset);
    ssize_t n;
    do
        n = ::sendfile(socket, fd, &at, static_cast<std::size_t>(len));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return error_code(errno, boost::system::system_category());
    if (n == 0)
        return std::nullopt; // the file ended early: reading it reports that
    return static_cast<std::size_t>(n);
}
