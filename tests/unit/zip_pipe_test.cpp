#include "base/pipe.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using boost::system::error_code;

namespace {

// A null pointer means the coroutine returned normally. An exception is thrown on through the call
// that runs the context, so it fails the test instead of being lost.
void rethrow(std::exception_ptr e)
{
    if (e)
        std::rethrow_exception(e);
}

// Reads until the end or an error; returns what came and how it ended.
net::awaitable<std::pair<std::string, error_code>> read_all(PipeReader reader,
                                                            std::size_t piece = 4096)
{
    std::string got;
    std::vector<char> buf(piece);
    for (;;) {
        auto [ec, n] = co_await reader.async_read_some(net::buffer(buf), use_nothrow);
        // Appended before the error is looked at, so bytes that come together with an error are
        // kept.
        got.append(buf.data(), n);
        if (ec)
            co_return std::pair{got, ec};
        // A read without an error must bring at least one byte, or this loop could spin without
        // progress.
        EXPECT_GT(n, 0u);
    }
}

// The seed is fixed, so the same size gives the same bytes on each call. Tests call it again for
// the expected value instead of keeping the data.
std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    std::mt19937 gen(7);
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

} // namespace

TEST(ZipPipe, CarriesBytesInOrderBetweenWorkerThreads)
{
    // Both ends on a two-thread context, as in the server: the writer's piece sizes and the
    // reader's buffer sizes vary, so pieces wrap around the ring and meet the reader both
    // waiting and not.
    const std::string data = pattern(8 * 1024 * 1024 + 17);
    // The 2 is only a hint to the context. The second thread is started by the test itself,
    // further down.
    net::io_context ioc(2);
    auto [writer, reader] = open_pipe();
    std::string got;
    error_code end;
    net::co_spawn(
        ioc,
        [&, w = std::move(writer)]() mutable -> net::awaitable<void> {
            std::mt19937 gen(1);
            std::size_t pos = 0;
            while (pos < data.size()) {
                // Writes of 1 to 70000 bytes meet reads of 1 to 40000. Fixed seeds make the sizes
                // repeatable, though the interleaving of the threads is not.
                std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + gen() % 70000);
                EXPECT_FALSE(co_await w.write_all(net::buffer(data.data() + pos, n)));
                pos += n;
            }
            // Moved into a local, the writer is destroyed at the end of this block rather than
            // with the coroutine's captures.
            PipeWriter gone = std::move(w); // the end of the stream
        },
        rethrow);
    net::co_spawn(
        ioc,
        [&, r = std::move(reader)]() mutable -> net::awaitable<void> {
            std::mt19937 gen(2);
            std::vector<char> buf(40000);
            for (;;) {
                std::size_t want = 1 + gen() % buf.size();
                auto [ec, n] =
                    co_await r.async_read_some(net::buffer(buf.data(), want), use_nothrow);
                got.append(buf.data(), n);
                if (ec) {
                    end = ec;
                    co_return;
                }
            }
        },
        rethrow);
    std::thread second([&] { ioc.run_for(std::chrono::seconds(60)); });
    ioc.run_for(std::chrono::seconds(60));
    // The reader may have filled got and end on the second thread, so they can be looked at only
    // after the join.
    second.join();
    EXPECT_EQ(end, net::error::eof);
    EXPECT_EQ(got.size(), data.size());
    // A plain comparison, because EXPECT_EQ would print megabytes of binary data on failure.
    EXPECT_TRUE(got == data);
}

TEST(ZipPipe, WriterWaitsWhileFullAndGoesOnWhenRead)
{
    net::io_context ioc;
    auto [writer, reader] = open_pipe();
    bool wrote = false;
    net::co_spawn(
        ioc,
        [&, w = std::move(writer)]() mutable -> net::awaitable<void> {
            // The temporary string lives until the whole co_await expression is done, so the
            // buffer stays valid while the writer is suspended.
            EXPECT_FALSE(co_await w.write_all(net::buffer(pattern(PIPE_CAPACITY + 1))));
            wrote = true;
        },
        rethrow);
    // Runs only what is ready: the writer starts, fills the pipe and suspends.
    ioc.poll();
    EXPECT_FALSE(wrote) << "one byte more than the pipe holds must wait";
    EXPECT_FALSE(ioc.stopped()) << "a waiting writer is pending work";

    std::string got;
    net::co_spawn(
        ioc,
        [&, r = std::move(reader)]() mutable -> net::awaitable<void> {
            got = (co_await read_all(std::move(r))).first;
        },
        rethrow);
    // No restart() is needed, since the waiting writer kept the context from stopping during
    // poll().
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got, pattern(PIPE_CAPACITY + 1));
}

TEST(ZipPipe, ReaderSeesEndOnlyAfterTheRestIsDrained)
{
    net::io_context ioc;
    auto [writer, reader] = open_pipe();
    std::pair<std::string, error_code> got;
    net::co_spawn(
        ioc,
        [&, r = std::move(reader)]() mutable -> net::awaitable<void> {
            // With a buffer of 2 bytes "hello" takes at least three reads, so the writer can be
            // gone while bytes are still in the pipe.
            got = co_await read_all(std::move(r), 2);
        },
        rethrow);
    ioc.poll(); // the reader now waits on the empty pipe
    net::co_spawn(
        ioc,
        [w = std::move(writer)]() mutable -> net::awaitable<void> {
            EXPECT_FALSE(co_await w.write_all(net::buffer(std::string("hello"))));
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(got.first, "hello");
    EXPECT_EQ(got.second, net::error::eof);
}

// A writer that cannot write the rest ends the stream short: the reader gets what was written,
// then the writer's failure where the end would be, waiting or not when it comes.
TEST(ZipPipe, FailedWriterEndsTheStreamWithItsErrorAfterTheRest)
{
    const error_code failure = make_error_code(boost::system::errc::too_many_files_open);
    for (bool is_reader_first : {true, false}) {
        SCOPED_TRACE(is_reader_first);
        net::io_context ioc;
        auto [writer, reader] = open_pipe();
        std::pair<std::string, error_code> got;
        auto read = [&, r = std::move(reader)]() mutable -> net::awaitable<void> {
            got = co_await read_all(std::move(r), 2);
        };
        auto write = [&, w = std::move(writer)]() mutable -> net::awaitable<void> {
            EXPECT_FALSE(co_await w.write_all(net::buffer(std::string("hello"))));
            w.fail(failure);
        };
        // Either the reader waits on the empty pipe when the failure comes, or the writer has
        // written and failed before the first read.
        if (is_reader_first)
            net::co_spawn(ioc, std::move(read), rethrow);
        else
            net::co_spawn(ioc, std::move(write), rethrow);
        ioc.poll();
        ioc.restart();
        if (is_reader_first)
            net::co_spawn(ioc, std::move(write), rethrow);
        else
            net::co_spawn(ioc, std::move(read), rethrow);
        ioc.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(ioc.stopped());
        EXPECT_EQ(got.first, "hello");
        EXPECT_EQ(got.second, failure);
    }
}

TEST(ZipPipe, WritesFailWithBrokenPipeOnceTheReaderIsGone)
{
    // Both a writer that starts after the reader left and one that was waiting on a full pipe
    // when it left.
    for (bool is_waiting : {false, true}) {
        SCOPED_TRACE(is_waiting);
        net::io_context ioc;
        auto [writer, reader] = open_pipe();
        // The optional lets the test destroy the reader at a chosen moment.
        std::optional<PipeReader> held(std::move(reader));
        if (!is_waiting)
            held.reset();
        error_code ec;
        net::co_spawn(
            ioc,
            [&, w = std::move(writer)]() mutable -> net::awaitable<void> {
                // Three times the capacity cannot go through without a reader, so this write can
                // end only by failing.
                ec = co_await w.write_all(net::buffer(pattern(3 * PIPE_CAPACITY)));
                EXPECT_TRUE(w.is_broken());
            },
            rethrow);
        ioc.poll();
        // In the waiting case this wakes the writer that poll() left on the full pipe. In the
        // other case held is empty already and nothing happens.
        held.reset();
        ioc.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(ioc.stopped());
        EXPECT_EQ(ec, net::error::broken_pipe);
    }
}

// A writer that waits for its reader to ask does no work for a body that is never read.
TEST(ZipPipe, WaitUntilReadEndsAtTheFirstReadOrWhenTheReaderGoes)
{
    for (bool is_read : {true, false}) {
        SCOPED_TRACE(is_read);
        net::io_context ioc;
        auto [writer, reader] = open_pipe();
        std::optional<PipeReader> held(std::move(reader));
        bool woke = false;
        net::co_spawn(
            ioc,
            [&, w = std::move(writer)]() mutable -> net::awaitable<void> {
                co_await w.wait_until_read();
                woke = true;
                // Tells the two ways of waking apart: after a read the pipe is whole, after the
                // reader's end it is broken.
                EXPECT_EQ(w.is_broken(), !is_read);
            },
            rethrow);
        ioc.poll();
        EXPECT_FALSE(woke);
        if (is_read) {
            // The read waits on the empty pipe; the writer, gone once woken, ends it.
            net::co_spawn(
                ioc,
                [&]() -> net::awaitable<void> {
                    char buf[16];
                    auto n = co_await held->read_some(net::buffer(buf));
                    EXPECT_EQ(n, 0u);
                },
                rethrow);
        } else {
            held.reset();
        }
        ioc.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(woke);
        EXPECT_TRUE(ioc.stopped());
    }
}

TEST(ZipPipe, NudgedReadEndsEmptyAndTheNextGetsTheBytes)
{
    net::io_context ioc;
    auto [writer, reader] = open_pipe();
    // This nudge must not be remembered. If it were, the first read would end at once, the second
    // nudge would end the second read, and "hello" would never be seen.
    writer.nudge_reader(); // nobody waits: nothing happens
    std::vector<std::pair<error_code, std::string>> reads;
    net::co_spawn(
        ioc,
        [&, r = std::move(reader)]() mutable -> net::awaitable<void> {
            std::vector<char> buf(16);
            for (int i = 0; i < 2; ++i) {
                auto [ec, n] = co_await r.async_read_some(net::buffer(buf), use_nothrow);
                reads.emplace_back(ec, std::string(buf.data(), n));
            }
        },
        rethrow);
    ioc.poll(); // the reader now waits on the empty pipe
    writer.nudge_reader();
    // The first read ends with would_block here and the loop goes into its second read, which the
    // write below then satisfies.
    ioc.poll(); // and again, after the nudge
    net::co_spawn(
        ioc,
        [w = std::move(writer)]() mutable -> net::awaitable<void> {
            EXPECT_FALSE(co_await w.write_all(net::buffer(std::string("hello"))));
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(reads, (std::vector<std::pair<error_code, std::string>>{{net::error::would_block, ""},
                                                                      {{}, "hello"}}));
}
