#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// Every descriptor this process may open, taken until give_back() or the end of the scope: the
// limit is lowered to a few above the lowest free descriptor, and every free one below it taken.
class DescriptorsTaken {
public:
    // Few, so that taking them all is quick whatever limit the process has.
    static constexpr int ROOM = 16;

    DescriptorsTaken()
    {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free + ROOM);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd; (fd = ::dup(0)) >= 0;)
            taken_.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    ~DescriptorsTaken()
    {
        give_back();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

    // How many it gave back.
    std::size_t give_back()
    {
        const std::size_t given = taken_.size();
        for (int fd : taken_)
            ::close(fd);
        taken_.clear();
        return given;
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};
