#pragma once

#include "logger/fd.hpp"

#include <cstdint>
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

// The file system calls of request handling, in two kinds. `may_wait` calls wait for the disk
// when they must, so they run on the blocking pool. `cached_only` calls take only what the
// kernel holds in memory and fail with would_block where they would need the disk, so a worker
// thread can make them: a cached lookup costs a few system calls, a trip to the pool two thread
// switches.
enum class Access { may_wait, cached_only };

struct Metadata {
    bool is_regular = false;
    std::uint64_t size = 0;
};

// The metadata of `path`, symbolic links followed.
boost::system::result<Metadata> read_metadata(const char* path, Access access);

// `path` opened for reading if it names a regular file; a FIFO never holds the open up, and a
// name swapped for something else since its metadata was read is refused. The descriptor is
// left non-blocking, which plain reads of a regular file ignore.
// `status`, when given, receives the open file's status.
boost::system::result<UniqueFd> open_regular_file(const char* path, Access access,
                                                  struct stat* status = nullptr);

// Whether a `cached_only` call failed only because it would have had to wait.
bool would_block(const boost::system::error_code& ec);
