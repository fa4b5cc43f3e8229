#pragma once

#include "base/change_watch.hpp"
#include "base/local_mounts.hpp"
#include "lookup/cache_limits.hpp"
#include "lookup/look_up.hpp"
#include "mount_namespace.hpp"
#include "scratch_dir.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/mount.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

// What a look-up through `caches` finds for `path`, run to its end here. The loop outlives the
// look-up: the pool's thread that hands an answer over may still be leaving the loop's queue when
// the answer lets run() return.
inline Found look_up_now(LookupCaches caches, const std::string& path, LookupRules rules = {})
{
    static net::io_context ioc;
    ioc.restart();
    auto guard = net::make_work_guard(ioc);
    std::optional<Found> found;
    net::co_spawn(ioc, look_up(caches, path, rules, take_moment()),
                  [&](std::exception_ptr e, Found outcome) {
                      if (e)
                          std::rethrow_exception(e);
                      found = std::move(outcome);
                      guard.reset();
                  });
    ioc.run();
    return std::move(found).value();
}

// A cache over a scratch tree that is the working directory, as the serving directory is.
class CacheTreeTest : public ScratchDirTest {
protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
        // A worker answers from the kernel's memory only on mounts it knows to be local, which
        // the first request that meets one has decided on the pool.
        learn_mount(".");
        make_fresh_tree();
    }

    // The working directory emptied, then a/b/c.txt in it.
    static void make_fresh_tree()
    {
        for (const auto& entry : std::filesystem::directory_iterator("."))
            std::filesystem::remove_all(entry.path());
        std::filesystem::create_directories("a/b");
        write("a/b/c.txt", "first");
    }

    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        ScratchDirTest::TearDown();
    }

    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // A cache of type `Cache` with `limits`, on a watch of its own; nothing where the kernel
    // gives no watch.
    template <class Cache>
    static std::unique_ptr<Cache> make_cache(CacheLimits limits = {16, 64, 1 << 20, 16})
    {
        auto watch = ChangeWatch::open();
        if (!watch)
            return nullptr;
        return std::make_unique<Cache>(std::move(watch), limits);
    }

    // Runs `body` with a tmpfs mounted over the scratch directory, in a mount namespace of its
    // own (in_own_mount_namespace).
    void on_tmpfs(const std::function<void()>& body)
    {
        in_own_mount_namespace([&] {
            std::filesystem::current_path(previous_);
            ASSERT_EQ(::mount("none", root_.c_str(), "tmpfs", 0, nullptr), 0);
            std::filesystem::current_path(root_);
            learn_mount(".");
            body();
        });
    }

    std::filesystem::path previous_;
};

// How many events the kernel queues for one watch before it drops the rest.
inline long max_queued_events()
{
    long queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    return queued;
}

// More events than the kernel queues, `queued` (max_queued_events()), on the working directory
// and none on anything below its own entries.
inline void overflow_event_queue(long queued)
{
    for (long i = 0; i <= queued; ++i)
        std::ofstream("f" + std::to_string(i), std::ios::binary | std::ios::trunc);
}
