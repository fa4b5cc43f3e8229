#pragma once

#include "base/fd.hpp"

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

// What an answer needs of a regular file's status: which file it is, its length and the time of
// its last change, to the nanosecond. Kept this small, a file goes through the frames of a request
// without pushing them past the allocator's cache of small blocks.
struct FileStatus {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::timespec modified{};

    static FileStatus of(const struct stat& st)
    {
        return {st.st_dev,
                st.st_ino,
                static_cast<std::uint64_t>(st.st_size),
                {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
    }
};

// An open regular file and the status of that very descriptor: one value from the open that found
// it, through the cache that keeps it, to the body that sends it. The length and the time that go
// out with the file come from here, never from a look at its name before the open. Shared: a kept
// file is sent by many answers at once.
struct OpenFile {
    SharedFd fd;
    FileStatus status;

    std::uint64_t size() const { return status.size; }
};
