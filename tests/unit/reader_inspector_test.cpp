/*
 * Drives ReaderInspector over a fake in-memory reader and checks the chunks it hands out, when it
 * closes the reader and how long a chunk's bytes stay valid. The tests move a FakeReader into the
 * stream and keep a shared pointer to its log, through which they see the reads and the closing
 * afterwards. Most of them pull through a helper that runs the coroutine to its end on an
 * io_context of its own, so one stream can be pulled in several stages.
 */
#include "reader_inspector/reader_inspector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using boost::system::error_code;

// A reader over a string that delivers at most `max_read` bytes per read and can fail once at
// a given read. Records how often it was asked and whether it has been closed (destroyed).
struct FakeReader {
    struct Log {
        int reads = 0;
        bool closed = false;
    };

    std::string data;
    std::size_t max_read = SIZE_MAX;
    // Reads are counted from 0, so -1 matches none of them and the reader never fails.
    int fail_at_read = -1;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::size_t pos = 0;
    // False once the reader has been moved from, so that destroying the empty shell is not logged
    // as closing.
    bool owner = true;

    FakeReader(std::string d, std::size_t max, int fail)
        : data(std::move(d)), max_read(max), fail_at_read(fail)
    {
    }
    // The log pointer is copied, so both objects and the test share one record, while ownership
    // passes to the new object through the exchange.
    FakeReader(FakeReader&& o) noexcept
        : data(std::move(o.data)), max_read(o.max_read), fail_at_read(o.fail_at_read), log(o.log),
          pos(o.pos), owner(std::exchange(o.owner, false))
    {
    }
    ~FakeReader()
    {
        if (owner)
            log->closed = true;
    }

    net::awaitable<boost::system::result<std::size_t>> read_some(net::mutable_buffer b)
    {
        // The count before the increment is compared, so a value of 2 fails the third read, and
        // the failed read is counted too.
        if (log->reads++ == fail_at_read)
            co_return error_code(net::error::connection_reset);
        // At the end of the data the third term is 0, and a read of 0 bytes is how the end is
        // reported. With 5000 bytes and max_read 2000, the reads give 2000, 2000, 1000 and then 0.
        std::size_t n = std::min({b.size(), max_read, data.size() - pos});
        std::memcpy(b.data(), data.data() + pos, n);
        pos += n;
        co_return n;
    }
};

struct Pulled {
    std::vector<std::size_t> sizes; // one per chunk; the end of the body is not listed
    std::string bytes;
    std::vector<error_code> errors;
    int ends = 0;
};

// Pulls `pulls` times and records what came out.
template <class Stream> Pulled pull(Stream& stream, int pulls)
{
    net::io_context io;
    Pulled out;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            for (int i = 0; i < pulls; ++i) {
                auto chunk = co_await stream.next_chunk();
                if (!chunk) {
                    // An error does not stop the loop: the remaining pulls show what the stream
                    // says after it.
                    out.errors.push_back(chunk.error());
                } else if (chunk->size() == 0) {
                    ++out.ends;
                } else {
                    out.sizes.push_back(chunk->size());
                    out.bytes.append(static_cast<const char*>(chunk->data()), chunk->size());
                }
            }
        },
        [](std::exception_ptr e) {
            // Rethrowing here carries an exception out of io.run() and into the test, where it
            // would otherwise be lost.
            if (e)
                std::rethrow_exception(e);
        });
    io.run();
    return out;
}

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte chunks alike. The i /
    // 251 term tells them apart: byte 0 is 0, byte 4096 is 16, so a swapped or overwritten chunk
    // shows.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

} // namespace

TEST(ReaderInspector, CutsChunksOfAtMostTheCapacityAndEndsOnEmptyRead)
{
    struct Case {
        std::size_t size;
        std::size_t capacity;
        std::size_t max_read;
        std::vector<std::size_t> chunks;
    };
    // Short reads are passed on as they come, not gathered into full chunks, as the 5000-byte case
    // shows. Data that fills its last chunk exactly, as with 32768 bytes, adds no further chunk
    // before the end.
    const Case cases[] = {
        {100000, 32768, SIZE_MAX, {32768, 32768, 32768, 1696}},
        {65539, 32768, SIZE_MAX, {32768, 32768, 3}},
        {0, 32768, SIZE_MAX, {}},
        {32768, 32768, SIZE_MAX, {32768}},
        {5000, 32768, 2000, {2000, 2000, 1000}},
        {9000, 0, SIZE_MAX, {4096, 4096, 808}}, // 0: the default constructor's 4096
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, capacity " << c.capacity);
        FakeReader reader(pattern(c.size), c.max_read, -1);
        auto log = reader.log;
        std::optional<ReaderInspector<FakeReader>> stream;
        if (c.capacity == 0)
            stream.emplace(std::move(reader));
        else
            stream.emplace(std::move(reader), c.capacity);
        // Three pulls beyond the data: the first finds the end and the other two must report it
        // again without a read. For 100000 bytes that makes 4 chunks, 7 pulls and 5 reads.
        int pulls = static_cast<int>(c.chunks.size()) + 3;
        auto out = pull(*stream, pulls);
        EXPECT_EQ(out.sizes, c.chunks);
        EXPECT_EQ(out.bytes, pattern(c.size));
        EXPECT_TRUE(out.errors.empty());
        EXPECT_EQ(out.ends, 3);
        // The read that found the end closed the reader; later pulls never touch it again.
        EXPECT_TRUE(log->closed);
        EXPECT_EQ(log->reads, static_cast<int>(c.chunks.size()) + 1);
    }
}

TEST(ReaderInspector, PassesAReadErrorOnOnceAfterClosingTheReader)
{
    // Reads 0 and 1 succeed and read 2 fails, so the first two pulls below get full chunks.
    FakeReader reader(pattern(100000), SIZE_MAX, 2);
    auto log = reader.log;
    ReaderInspector<FakeReader> stream(std::move(reader), 32768);

    auto before = pull(stream, 2);
    EXPECT_EQ(before.sizes, (std::vector<std::size_t>{32768, 32768}));
    EXPECT_FALSE(log->closed);

    auto after = pull(stream, 3);
    ASSERT_EQ(after.errors.size(), 1u);
    EXPECT_EQ(after.errors[0], net::error::connection_reset);
    EXPECT_TRUE(after.sizes.empty());
    // After the error has been given once, the stream reports the plain end, and the read count of
    // 3 shows that it did not ask the reader again.
    EXPECT_EQ(after.ends, 2);
    EXPECT_TRUE(log->closed);
    EXPECT_EQ(log->reads, 3);
}

TEST(ReaderInspector, DroppingTheStreamClosesTheReader)
{
    FakeReader reader(pattern(100000), SIZE_MAX, -1);
    auto log = reader.log;
    {
        ReaderInspector<FakeReader> stream(std::move(reader), 32768);
        pull(stream, 1);
        EXPECT_FALSE(log->closed);
    }
    EXPECT_TRUE(log->closed);
}

// The connection writes the held chunks together: none of them may be overwritten before
// `held` more have been pulled, after which the buffers are used again in turn.
TEST(ReaderInspector, HeldChunksStayIntactUntilAsManyMoreArePulled)
{
    constexpr std::size_t held = 3;
    // Seven full chunks and one of 5 bytes make windows of 3, 3 and 2 chunks, so the buffers are
    // reused while the test runs. The short last chunk is also what empties the final window.
    const std::string data = pattern(4096 * 7 + 5);
    ReaderInspector<FakeReader> stream(FakeReader(data, SIZE_MAX, -1),
                                       ReaderInspector<FakeReader>::Held{held});
    EXPECT_EQ(stream.chunks_held(), held);

    net::io_context io;
    std::string seen;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            std::vector<net::const_buffer> window;
            for (;;) {
                auto chunk = co_await stream.next_chunk();
                // An ASSERT would return from the function, which a coroutine does not permit, so
                // the check is followed by a break of its own.
                EXPECT_TRUE(chunk);
                if (!chunk || chunk->size() == 0)
                    break;
                window.push_back(*chunk);
                // The bytes are copied out just when the window is full or the data ends. A buffer
                // reused too early would by then hold a later chunk's bytes, and `seen` would
                // differ from `data`.
                if (window.size() == held || chunk->size() < 4096) {
                    for (auto b : window)
                        seen.append(static_cast<const char*>(b.data()), b.size());
                    window.clear();
                }
            }
        },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    io.run();
    EXPECT_EQ(seen, data);
}
