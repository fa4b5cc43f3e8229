#include "base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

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

// Work held until the test lets it go, at the latest when this goes: declared after the pool
// whose threads it holds, it lets them finish before the pool waits for them.
class HeldWork {
public:
    ~HeldWork() { let_go(); }

    // Work that counts itself started, then waits for let_go().
    auto job()
    {
        return [state = state_](bool) {
            ++state->started;
            state->released.wait();
        };
    }

    // Whether `count` jobs have started, waiting a while for them.
    bool have_started(int count) const
    {
        for (int tries = 0; state_->started < count && tries < 1000; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return state_->started >= count;
    }

    int started() const { return state_->started; }

    void let_go()
    {
        if (!is_let_go_)
            state_->release.set_value();
        is_let_go_ = true;
    }

private:
    // Shared by the test and its jobs, which may still be running when the test returns.
    struct State {
        std::atomic<int> started{0};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool is_let_go_ = false;
};

// Eight threads: each lane has two, and the lanes not known to be local four together, however
// many of them there are, so that local work still gets the other four.
TEST(BlockingPool, LanesNotKnownLocalHoldHalfThePoolTogether)
{
    BlockingPool pool(8);
    HeldWork others;
    HeldWork local;
    for (std::uint64_t id = 1; id <= 4; ++id)
        for (int i = 0; i < 2; ++i)
            pool.post(Lane{id, false}, others.job());
    for (std::uint64_t id = 5; id <= 6; ++id)
        for (int i = 0; i < 2; ++i)
            pool.post(Lane{id, true}, local.job());

    EXPECT_TRUE(local.have_started(4));
    EXPECT_TRUE(others.have_started(4));
    // Every thread is busy now, so no more can start until one is let go.
    EXPECT_EQ(others.started(), 4);
}

// Four threads: two for those lanes together. A third lane waits for a thread of theirs, and
// the one given back goes to it before it goes to more work of the lane that gave it back.
TEST(BlockingPool, AThreadGivenBackGoesRoundTheLanesNotKnownLocal)
{
    using namespace std::chrono_literals;
    std::atomic<bool> is_first_done{false};
    std::atomic<bool> is_again_started{false};
    std::optional<bool> saw_first_done;
    std::promise<void> waited_ran;
    auto waited_done = waited_ran.get_future();
    BlockingPool pool(4);
    HeldWork first;
    HeldWork held;

    pool.post(Lane{1}, [&is_first_done, hold = first.job()](bool started) {
        hold(started);
        is_first_done = true;
    });
    pool.post(Lane{2}, held.job());
    pool.post(Lane{1}, [&](bool) { is_again_started = true; });
    pool.post(Lane{3}, [&, hold = held.job()](bool started) {
        saw_first_done = is_first_done.load();
        waited_ran.set_value();
        hold(started);
    });
    ASSERT_TRUE(first.have_started(1));
    first.let_go();

    ASSERT_EQ(waited_done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(saw_first_done, true);
    EXPECT_FALSE(is_again_started);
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
