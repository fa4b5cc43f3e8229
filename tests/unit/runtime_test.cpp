#include "base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

template <class F> boost::system::result<int> run_on_pool(F work)
{
    net::io_context ioc;
    std::optional<boost::system::result<int>> got;
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> { got = co_await run_blocking(Lane{}, std::move(work)); },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    ioc.run();
    return *got;
}

TEST(RunBlocking, ResultComesBackToTheCaller)
{
    auto got = run_on_pool([] { return 42; });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
}

// Work that throws on the pool fails its caller with an error value; the process goes on.
TEST(RunBlocking, AnExceptionBecomesAnError)
{
    auto out_of_memory = run_on_pool([]() -> int { throw std::bad_alloc(); });
    ASSERT_FALSE(out_of_memory);
    EXPECT_EQ(out_of_memory.error(), boost::system::errc::not_enough_memory);

    auto other = run_on_pool([]() -> int { throw std::runtime_error("broken"); });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), boost::system::errc::io_error);
}

// Four threads give each lane one: work beyond it waits for the lane, not for the other lanes.
TEST(BlockingPool, ALaneBeyondItsShareWaitsWhileOthersGoOn)
{
    using namespace std::chrono_literals;
    BlockingPool pool(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> queued_ran;
    std::promise<void> other_ran;
    auto queued_done = queued_ran.get_future();
    auto other_done = other_ran.get_future();
    std::atomic<bool> is_queued_started{false};

    pool.post(Lane{1}, [released](bool) { released.wait(); });
    pool.post(Lane{1}, [&](bool) {
        is_queued_started = true;
        queued_ran.set_value();
    });
    pool.post(Lane{2}, [&](bool) { other_ran.set_value(); });

    EXPECT_EQ(other_done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(is_queued_started);
    release.set_value();
    EXPECT_EQ(queued_done.wait_for(10s), std::future_status::ready);
}

// A lane's queue holds 4,096; the next work is refused at once, on the caller's thread.
TEST(BlockingPool, WorkBeyondAFullQueueIsRefused)
{
    // Outlive the pool, whose threads run the queued work once released.
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    auto count = [&](bool is_started) { ++(is_started ? started : refused); };
    BlockingPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    pool.post(Lane{1}, [released](bool) { released.wait(); });
    for (int i = 0; i < 4096; ++i)
        pool.post(Lane{1}, count);
    EXPECT_EQ(refused, 0);
    pool.post(Lane{1}, count);
    EXPECT_EQ(refused, 1);
    release.set_value();
}

} // namespace
