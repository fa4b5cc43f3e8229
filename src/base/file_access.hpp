#pragma once

#include "base/fd.hpp"
#include "base/open_file.hpp"

#include <cstdint>
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

// The file system calls of request handling, in two kinds. `may_wait` calls wait for the disk
// when they must, so they run on the blocking pool. `cached_only` calls take only what the
// kernel holds in memory and fail with would_block where they would need the disk, so a worker
// thread can make them: a cached lookup costs a few system calls, a trip to the pool two thread
// switches. Only a file system known to be local answers them (see local_mounts.hpp): on any
// other even a file in memory may wait on a network, so a cached-only look there fails with
// would_block, and a cached-only open is made only after a cached-only look at the same name.
enum class Access { may_wait, cached_only };

struct Metadata {
    bool is_regular = false;
    std::uint64_t size = 0;
    // Which file this is: a name may lead to another file by the time it is opened.
    dev_t device = 0;
    ino_t inode = 0;
};

// The metadata of `path`, symbolic links followed. Nothing is opened to read it: looking at a
// device or a FIFO has no effect on it.
boost::system::result<Metadata> read_metadata(const char* path, Access access);

// `path` opened for reading, provided it still leads to the regular file `seen`, which
// read_metadata reported just before. Fails with an error that is_changed() recognises when the
// name leads elsewhere now (replaced, renamed over, turned into a directory): the caller looks
// again. The open never waits for a FIFO's writer; the descriptor is left non-blocking, which
// plain reads of a regular file ignore.
boost::system::result<OpenFile> open_seen_file(const char* path, Access access,
                                               const Metadata& seen);

// `path` looked at first and opened only if it is a regular file (then checked as
// open_seen_file does), so that no device driver or FIFO is ever opened to find out what it is.
// Anything else fails with EINVAL.
boost::system::result<OpenFile> open_regular_file(const char* path, Access access);

// The same with `path` taken from the directory `at`, so that a walk reaches files whose whole
// path is longer than the system takes.
boost::system::result<OpenFile> open_regular_file(int at, const char* path, Access access);

// The status of `path` (taken from the directory `at`, symbolic links followed) when it is a
// regular file that this process may open for reading, as open_regular_file would find it, without
// opening it: for a look at many files whose bytes are read only later, if ever. Anything but a
// regular file fails with EINVAL, one the process may not read with EACCES. Blocking.
boost::system::result<FileStatus> read_readable_status(int at, const char* path);

// Whether a `cached_only` call failed only because it would have had to wait.
bool would_block(const boost::system::error_code& ec);

// Whether open_seen_file failed because the name no longer leads to the file that was seen.
bool is_changed(const boost::system::error_code& ec);
