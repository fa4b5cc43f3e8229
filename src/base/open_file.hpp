#pragma once

#include "base/fd.hpp"

#include <cstdint>
#include <sys/stat.h>

// An open regular file and the status of that very descriptor: one value from the open that found
// it, through the cache that keeps it, to the body that sends it. The length and the time that go
// out with the file come from here, never from a look at its name before the open. Shared: a kept
// file is sent by many answers at once.
struct OpenFile {
    SharedFd fd;
    struct stat status;

    std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }
};
