/*
 * Checks how many open files and listing bytes the caches may hold, and which file systems count
 * as reporting their changes reliably. The first test sets the process's own soft descriptor limit
 * for each case; the second only passes numbers.
 */
#include "base/file_system_types.hpp"
#include "lookup/cache_limits.hpp"

#include <cstdint>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(CacheLimits, OpenFilesLeaveMostDescriptorsToConnections)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft;
        std::size_t threads;
        std::size_t files;
        // The threads share the listings' bound; one left no open file has no listing cache.
        std::size_t listing_bytes;
    };
    // The files are an eighth of the soft limit split among the threads, at most 1024: 800 / 8 / 2
    // gives 50, while 64 / 8 / 15 rounds down to 0. Of 8 MiB for listings, two threads get 4 MiB
    // each.
    const Case cases[] = {{800, 2, 50, 4 << 20},       {64, 2, 4, 4 << 20}, {1024, 1, 128, 8 << 20},
                          {1 << 20, 4, 1024, 2 << 20}, {7, 1, 0, 0},        {64, 15, 0, 0}};
    for (const auto& c : cases) {
        // setrlimit refuses a soft limit above the hard one, so such a case is skipped.
        if (c.soft > saved.rlim_max)
            continue;
        rlimit limit{c.soft, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        const auto limits = default_cache_limits(c.threads);
        EXPECT_EQ(limits.files, c.files) << c.soft;
        EXPECT_EQ(limits.listing_bytes, c.listing_bytes) << c.soft << " " << c.threads;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ReliableEvents, OnlyFileSystemsWhoseChangesAllGoThroughThisKernel)
{
    struct FileSystem {
        const char* name;
        std::uint64_t f_type;
        bool is_reliable;
    };
    // An unknown number, here 0, counts as unreliable; tmpfs and 9p differ only in the last digit.
    const FileSystem cases[] = {
        {"ext4", 0xef53, true},
        {"xfs", 0x58465342, true},
        {"btrfs", 0x9123683e, true},
        {"tmpfs", 0x01021994, true},
        {"overlayfs", 0x794c7630, false},
        {"nfs", 0x6969, false},
        {"cifs", 0xff534d42, false},
        {"fuse", 0x65735546, false},
        {"9p", 0x01021997, false},
        {"ceph", 0x00c36400, false},
        {"nothing", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_reliable_events(c.f_type), c.is_reliable) << c.name;
}

} // namespace
