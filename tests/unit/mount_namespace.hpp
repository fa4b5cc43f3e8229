#pragma once

#include "base/local_mounts.hpp"

#include <cstdlib>
#include <functional>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

// Runs `body` in a process of its own, started afresh, that enters a mount namespace of its own
// first: the mounts it makes stay out of the other tests, and the blocking pool, made there only
// after the namespace was entered, shares its working directory (a namespace entered later would
// take this thread's apart from the pool's). Where no namespace can be had, and where `body`
// skips, nothing is tested and the test passes.
inline void in_own_mount_namespace(const std::function<void()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                std::_Exit(0);
            learn_mount(".");
            body();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
