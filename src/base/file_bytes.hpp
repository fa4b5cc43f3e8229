#pragma once

#include "base/file_access.hpp"
#include "base/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// The bytes of an open regular file on their way out, read into memory or sent by the kernel,
// for file answers and ZIP entries alike. Two kernel features make this fast, each with its
// fallback:
// - preadv2 with RWF_NOWAIT (Linux 4.14) reads what the page cache holds on the calling thread
//   and refuses what would wait for the disk; that goes to a thread pool. A file system without
//   the flag sends every read to the pool.
// - cachestat (Linux 6.5) tells whether a range is in the page cache, and only then does
//   sendfile move it to a socket: sendfile waits for the disk on a miss, and a worker thread
//   must not. Without cachestat, or on a file system not known to be local, every byte is read.

// One read into a buffer: the bytes it holds (or the failure), and whether the file ended
// within it. `would_block`: a cached-only read met bytes that are not in memory and read nothing.
struct Block {
    boost::system::result<std::size_t> filled = 0;
    bool is_at_end = false;
    bool would_block = false;
    // The file's length as its status gave it right after the read, when the read got bytes.
    std::optional<std::uint64_t> length = std::nullopt;
};

// Fills `buf` from `offset` until it is full or the file ends. With Access::cached_only it takes
// only what the page cache holds and stops short where the disk would have to be read; with
// Access::may_wait it blocks.
Block read_block(int fd, std::uint64_t offset, net::mutable_buffer buf, Access access);

// read_block that never holds the calling thread on the disk: what is in memory is read at
// once, the rest on `pool`.
net::awaitable<Block> read_block(int fd, std::uint64_t offset, net::mutable_buffer buf,
                                 BlockingPool& pool);

// Whether send_cached may ever send from `fd`: the kernel tells what is cached, and the file
// lives on a file system known to hand out cached pages without asking a server first.
bool may_send_cached(int fd);

// Sends the next bytes of `fd` from `offset` (at most `limit`, and at most 256 KiB) to the
// non-blocking `socket` with sendfile(2), if the page cache holds all of them. Nothing when it
// does not or the file ended early: the caller reads them instead. Fails with would_block when
// the socket is full.
std::optional<boost::system::result<std::size_t>>
send_cached(int socket, int fd, std::uint64_t offset, std::uint64_t limit);
