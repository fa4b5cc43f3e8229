#include "base/runtime.hpp"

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

} // namespace
