/*
 * Drives a streaming ZIP writer through in-memory sinks and sources and compares what comes out
 * with bytes, offsets and sizes worked out by hand. Small archives go through a sink that keeps
 * everything, while archives past 4 GiB or 65,534 entries go through one that counts bytes and
 * keeps only headers. The order is the same throughout: add entries, each with its size given
 * ahead of its data, then finish, which writes the central directory and hands the sink back. The
 * DOS date packing, the local time conversion and the length predicted without writing anything
 * are checked beside it.
 */
#include "dir_to_zip/zip_layout.hpp"
#include "dir_to_zip/zip_writer.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using boost::system::error_code;

namespace {

// Bytes from hex digits; spaces and "|" only separate fields for the reader.
std::string from_hex(std::string_view text)
{
    std::string out;
    // -1 means no digit is pending. Separators leave it alone, so the two digits of a byte may
    // even stand on both sides of a space; a last digit without a partner is dropped.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            // For example "4B": 4 is held in `high`, then 4 * 16 + 11 gives 0x4B.
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Makes binary mismatches readable in test output. Each byte is followed by a space, the last one
// too, so literals compared with the result need it ("08 08 ").
std::string to_hex(std::string_view bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned: with a signed char a byte from 0x80 up would be negative and index before
    // the digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

// Runs one task to its end on a context of its own and returns its value. T cannot be void, which
// is why tests with nothing to return give an int.
template <class T> T run(net::awaitable<T> task)
{
    net::io_context ioc;
    std::optional<T> out;
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr e) {
            // Thrown from the completion handler, the exception leaves through ioc.run() and fails
            // the calling test, so the empty `out` is not read after a task that threw.
            if (e)
                std::rethrow_exception(e);
        });
    ioc.run();
    return std::move(*out);
}

// Keeps everything; can be told to fail from a given write on.
struct MemorySink {
    // A pointer, because the sink is passed into the writer by value and the test still needs to
    // see the bytes afterwards.
    std::string* bytes;
    // Negative means no limit. With 1, the first write goes through and each later one fails,
    // since the count stays at 0.
    int writes_left = -1;

    net::awaitable<error_code> write_all(net::const_buffer b)
    {
        // Checked before anything is appended, so a failed write leaves no partial bytes behind.
        if (writes_left == 0)
            co_return make_error_code(boost::system::errc::broken_pipe);
        if (writes_left > 0)
            --writes_left;
        bytes->append(static_cast<const char*>(b.data()), b.size());
        co_return error_code{};
    }
};

// Hands out `data` in pieces of at most `piece` bytes, then fails if told to.
struct StringSource {
    std::string data;
    std::size_t piece = 1000;
    bool fails_at_end = false;
    std::size_t pos = 0;

    // An empty buffer marks the end of the data. "hello" in pieces of 3 gives "hel", "lo" and then
    // either the empty buffer or, with `fails_at_end`, an error in its place.
    net::awaitable<boost::system::result<net::const_buffer>> next_piece()
    {
        if (pos == data.size() && fails_at_end)
            co_return make_error_code(boost::system::errc::io_error);
        std::size_t n = std::min(piece, data.size() - pos);
        pos += n;
        // `pos` has moved on already, hence the `- n`. The buffer points into `data`, so the
        // source must stay alive and unchanged until the piece is written.
        co_return net::const_buffer(data.data() + pos - n, n);
    }
};

// In the headers below this is the time 0x6DBD and the date 0x586F, stored low byte first as BD6D
// 6F58. The odd second 59 is kept as 29 pairs, that is 58.
const DosDateTime MARCH_15_2024{2024, 3, 15, 13, 45, 59};

std::string archive_of(std::vector<std::pair<std::string, std::string>> files)
{
    std::string bytes;
    // The lambda is called at once and its closure is a temporary that lives until run() returns.
    // The coroutine reaches its captures through that closure, so keeping the awaitable for a
    // later statement would leave them dangling.
    return run([&]() -> net::awaitable<std::string> {
        ZipStreamWriter<MemorySink> zip(MemorySink{&bytes});
        for (auto& [name, data] : files) {
            StringSource src{data};
            // Success reads differently in the two calls: add_entry gives an error code, false
            // when all went well, while finish gives a result that is true when it holds the sink.
            EXPECT_FALSE(co_await zip.add_entry(name, MARCH_15_2024, src, data.size()));
        }
        EXPECT_TRUE(co_await zip.finish());
        co_return bytes;
    }());
}

} // namespace

// With no entries the counts, the directory's size and its offset are all zero: a 4-byte signature
// and 18 zero bytes.
TEST(ZipWriter, EmptyArchiveIsTheBareEndRecord)
{
    EXPECT_EQ(to_hex(archive_of({})),
              to_hex(from_hex("504B0506 000000000000000000000000000000000000")));
}

TEST(ZipWriter, OneFileArchiveHasEveryFieldInPlace)
{
    std::string expected = from_hex(
        // local file header at 0
        "504B0304 0A00 0808 0000 BD6D 6F58 00000000 00000000 00000000 0500 0000"
        "612E747874"
        // data, then the data descriptor at 38
        "616263"
        "504B0708 C2412435 03000000 03000000"
        // central directory file header at 54
        "504B0102 1E03 0A00 0808 0000 BD6D 6F58 C2412435 03000000 03000000 0500 0000 0000"
        "0000 0000 0000A481 00000000 612E747874"
        // end of central directory record: 1 entry, 51 bytes at 54
        "504B0506 0000 0000 0100 0100 33000000 36000000 0000");
    // 35 bytes of header and name, 3 of data, 16 of descriptor, 51 of central header and 22 of end
    // record. The check catches a slip in the literal before the archive is compared with it.
    ASSERT_EQ(expected.size(), 127u);
    EXPECT_EQ(to_hex(archive_of({{"a.txt", "abc"}})), to_hex(expected));
}

// The third entry has an empty name, so its headers have their bare lengths of 30 and 46 bytes.
TEST(ZipWriter, OffsetsCountEveryEntryAndEmptyFilesHaveZeroCrc)
{
    std::string bytes =
        archive_of({{"empty", ""}, {"sub/x.txt", std::string(5000, 'x')}, {"", "z"}});
    // "empty": 35-byte header, no data, 16-byte descriptor with CRC 0 and sizes 0.
    EXPECT_EQ(to_hex(bytes.substr(35, 16)),
              to_hex(from_hex("504B0708 00000000 00000000 00000000")));
    const std::size_t second = 35 + 16;
    // 51 + 39 + 5000 + 16 = 5106, where 39 is the 30-byte header plus the nine bytes of
    // "sub/x.txt".
    const std::size_t third = second + 39 + 5000 + 16;
    EXPECT_EQ(bytes.substr(second, 4), "PK\x03\x04");
    EXPECT_EQ(bytes.substr(second + 30, 9), "sub/x.txt");
    EXPECT_EQ(bytes.substr(third, 4), "PK\x03\x04");
    const std::size_t cd = third + 30 + 1 + 16;
    // Central headers of 51, 55 and 46 bytes point back at 0, 51 and `third`.
    EXPECT_EQ(bytes.substr(cd + 42, 4), std::string("\0\0\0\0", 4));
    // 51 fits in the lowest byte of the offset field, which comes first, so one byte is enough
    // here. The third offset, 5106, needs the whole field.
    EXPECT_EQ(static_cast<unsigned char>(bytes[cd + 51 + 42]), second);
    std::uint32_t third_offset = 0;
    // Copied rather than cast, as the field need not be aligned. The comparison relies on a
    // little-endian host, like the other memcpy reads in these tests.
    std::memcpy(&third_offset, bytes.data() + cd + 51 + 55 + 42, 4);
    EXPECT_EQ(third_offset, third);
    // The archive has no comment, so the end record is exactly the last 22 bytes. Its bytes 8 to
    // 11 hold the entry count twice, for this disk and in total.
    const std::string end = bytes.substr(bytes.size() - 22);
    EXPECT_EQ(to_hex(end.substr(8, 4)), to_hex(from_hex("0300 0300")));
    std::uint32_t cd_size = 0, cd_offset = 0;
    std::memcpy(&cd_size, end.data() + 12, 4);
    std::memcpy(&cd_offset, end.data() + 16, 4);
    EXPECT_EQ(cd_size, 51u + 55u + 46u);
    EXPECT_EQ(cd_offset, cd);
}

TEST(ZipWriter, NamesAreWrittenAsGivenWithTheUtf8Flag)
{
    // 21 bytes for 17 characters: offsets after the name must count bytes.
    const std::string name = "dossier/\xC3\xA9t\xC3\xA9 \xE2\x9C\x93.txt";
    std::string bytes = archive_of({{name, "x"}});
    EXPECT_EQ(to_hex(bytes.substr(6, 2)), "08 08 ");
    EXPECT_EQ(bytes.substr(30, name.size()), name);
    const std::size_t cd = 30 + name.size() + 1 + 16;
    // The flags lie at 8 here and at 6 in the local header, because a central header has one more
    // 2-byte version field before them.
    EXPECT_EQ(to_hex(bytes.substr(cd + 8, 2)), "08 08 ");
    EXPECT_EQ(bytes.substr(cd + 46, name.size()), name);
}

// The date is (year - 1980) << 9 | month << 5 | day, the time hour << 11 | minute << 5 | second /
// 2. So 2000-06-30 is 0x2800 + 0xC0 + 0x1E = 0x28DE, and 23:59:59 is 0xB800 + 0x760 + 0x1D =
// 0xBF7D.
TEST(ZipWriter, DosDateAndTime)
{
    struct Case {
        DosDateTime when;
        std::uint16_t date;
        std::uint16_t time;
    };
    const Case cases[] = {
        {{2024, 3, 15, 13, 45, 59}, 0x586F, 0x6DBD},
        {{1980, 1, 1, 0, 0, 0}, 0x0021, 0x0000},
        // Before 1980 the year bits are 0; month and day stay.
        {{1970, 1, 1, 0, 0, 0}, 0x0021, 0x0000},
        {{1979, 12, 31, 23, 59, 59}, 0x019F, 0xBF7D},
        // Odd seconds go down to the even one below.
        {{2000, 6, 30, 0, 0, 1}, 0x28DE, 0x0000},
        {{2107, 12, 31, 23, 59, 59}, 0xFF9F, 0xBF7D},
        // After 2107: the last time the fields hold, 2107-12-31 23:59:58.
        {{2108, 1, 1, 0, 0, 0}, 0xFF9F, 0xBF7D},
        {{2500, 7, 4, 12, 30, 0}, 0xFF9F, 0xBF7D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when.year);
        EXPECT_EQ(dos_date(c.when), c.date);
        EXPECT_EQ(dos_time(c.when), c.time);
    }
}

// TZ belongs to the whole process, so each test puts back what it found and later tests see the
// zone they started with.
class ZipLocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied into a string, since setenv may invalidate the pointer getenv gave. An unset TZ
        // stays apart from an empty one, which means something else to the C library.
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // tzset must follow the change: localtime_r, unlike localtime, is not required to look at TZ
    // again by itself.
    static void use_zone(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// The zones are POSIX rules, which need no zone database. Their sign counts hours west of UTC, so
// CET-1 is one hour ahead and EST5 five behind. Seconds 0 in EST5 is therefore 19:00 on the last
// day of 1969.
TEST_F(ZipLocalTime, FollowsTheZoneAndItsSummerTime)
{
    struct Case {
        const char* zone;
        std::int64_t seconds;
        DosDateTime expected;
    };
    const Case cases[] = {
        {"UTC0", 1710510359, {2024, 3, 15, 13, 45, 59}},
        {"UTC0", 0, {1970, 1, 1, 0, 0, 0}},
        {"UTC0", -1, {1969, 12, 31, 23, 59, 59}},
        // Central Europe: one hour ahead in March, two in July.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1710510359, {2024, 3, 15, 14, 45, 59}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, {2024, 7, 3, 11, 46, 40}},
        {"EST5", 0, {1969, 12, 31, 19, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + std::string(" ") + std::to_string(c.seconds));
        use_zone(c.zone);
        DosDateTime t = local_date_time(c.seconds);
        EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second),
                  std::tie(c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                           c.expected.minute, c.expected.second));
    }
}

TEST_F(ZipLocalTime, TimesBeyondTheCalendarClampToTheEndsOfTheDosRange)
{
    use_zone("UTC0");
    // Some 146 billion years away, beyond what the int year of a `tm` can hold, so no calendar
    // date exists to convert. Dividing by 2 keeps the value far from the limits of the 64-bit type
    // itself.
    const std::int64_t far_future = INT64_MAX / 2;
    const std::int64_t far_past = INT64_MIN / 2;
    EXPECT_EQ(dos_date(local_date_time(far_future)), 0xFF9F);
    EXPECT_EQ(dos_time(local_date_time(far_future)), 0xBF7D);
    EXPECT_EQ(dos_date(local_date_time(far_past)), 0x0021);
    EXPECT_EQ(dos_time(local_date_time(far_past)), 0x0000);
    // Year 3000 is within the calendar and clamps like any year after 2107.
    EXPECT_EQ(dos_date(local_date_time(32503680000)), 0xFF9F);
}

TEST(ZipWriter, FailedReadAbandonsTheEntryButKeepsItsBytesCounted)
{
    std::string bytes;
    run([&]() -> net::awaitable<int> {
        ZipStreamWriter<MemorySink> zip(MemorySink{&bytes});
        // Gives "hel" and "lo", then the error, so the failure comes after all the announced bytes
        // are out.
        StringSource broken{"hello", 3, true};
        EXPECT_EQ(co_await zip.add_entry("broken", MARCH_15_2024, broken, 5),
                  boost::system::errc::io_error);
        // Header and the five data bytes stay in the stream; no descriptor follows.
        EXPECT_EQ(zip.written(), 36u + 5u);
        EXPECT_TRUE(zip.records().empty());
        StringSource good{"ok"};
        EXPECT_FALSE(co_await zip.add_entry("good", MARCH_15_2024, good, 2));
        EXPECT_EQ(zip.records().size(), 1u);
        // What has been sent cannot be taken back, so the next header starts after the abandoned
        // 36 + 5 bytes. An offset that left them out would point into the broken entry.
        EXPECT_EQ(zip.records().back().header_offset, 41u);
        EXPECT_TRUE(co_await zip.finish());
        co_return 0;
    }());
    // The good entry takes 34 bytes of header and name, 2 of data and 16 of descriptor, which puts
    // the directory at 93. Its first header is "good": the abandoned entry is not listed.
    const std::size_t cd = 41 + 34 + 2 + 16;
    EXPECT_EQ(bytes.substr(cd, 4), "PK\x01\x02");
    EXPECT_EQ(bytes.substr(cd + 46, 4), "good");
    EXPECT_EQ(to_hex(bytes.substr(bytes.size() - 14, 4)), to_hex(from_hex("0100 0100")));
}

TEST(ZipWriter, SinkFailureEndsTheEntryAndTheArchive)
{
    std::string bytes;
    run([&]() -> net::awaitable<int> {
        // The header goes through, the first data write fails.
        ZipStreamWriter<MemorySink> zip(MemorySink{&bytes, 1});
        StringSource src{"data"};
        EXPECT_EQ(co_await zip.add_entry("a", MARCH_15_2024, src, 4),
                  boost::system::errc::broken_pipe);
        EXPECT_TRUE(zip.records().empty());
        auto finished = co_await zip.finish();
        // Unlike a failed read, after which the writer goes on, a failed sink leaves nowhere to
        // put the directory, and finish reports the error instead of returning the sink.
        EXPECT_EQ(finished.error(), boost::system::errc::broken_pipe);
        co_return 0;
    }());
    // The 30-byte header and the one-byte name, from the single write allowed.
    EXPECT_EQ(bytes.size(), 31u);
}

TEST(ZipWriter, NameTooLongForItsFieldWritesNothing)
{
    std::string bytes;
    run([&]() -> net::awaitable<int> {
        ZipStreamWriter<MemorySink> zip(MemorySink{&bytes});
        StringSource src{"x"};
        // The name's length field has 16 bits, so 65,535 is the most it holds. The refusal must
        // come before the source is read: the next call uses the same source and still finds its
        // one byte.
        EXPECT_TRUE(co_await zip.add_entry(std::string(65536, 'n'), MARCH_15_2024, src, 1));
        EXPECT_FALSE(co_await zip.add_entry(std::string(65535, 'n'), MARCH_15_2024, src, 1));
        co_return 0;
    }());
    EXPECT_EQ(bytes.size(), 30u + 65535u + 1u + 16u);
}

namespace {

// Counts every byte but keeps only writes that start with a ZIP signature (the headers; the
// synthetic data below are zeros), each with its offset. The end records, written at once, are
// kept one by one.
struct HeaderSink {
    struct Kept {
        std::uint64_t offset;
        std::string bytes;
    };
    // Points outside the sink so that tests can read and clear it while the writer owns the sink.
    // `count` lives inside and is only reached through the sink that finish returns.
    std::vector<Kept>* kept;
    std::uint64_t count = 0;

    net::awaitable<error_code> write_all(net::const_buffer b)
    {
        auto* p = static_cast<const char*>(b.data());
        std::string_view bytes(p, b.size());
        // The ZIP64 end record, its locator and the end record arrive as one write of 98 bytes.
        // Splitting them depends on that exact size; without ZIP64 the lone end record is kept by
        // the general case below.
        if (bytes.starts_with("PK\x06\x06") && bytes.size() == 56 + 20 + 22) {
            for (std::size_t size : {56, 20, 22}) {
                kept->push_back({count, std::string(bytes.substr(0, size))});
                bytes.remove_prefix(size);
                // Advanced piece by piece, so that each record gets its own offset: 56 and 76
                // bytes after the first for the other two.
                count += size;
            }
            co_return error_code{};
        }
        if (bytes.starts_with("PK"))
            kept->push_back({count, std::string(bytes)});
        count += b.size();
        co_return error_code{};
    }
};

struct ZeroSource {
    std::uint64_t left;

    net::awaitable<boost::system::result<net::const_buffer>> next_piece()
    {
        // One shared 1 MiB block serves each piece, so an entry of 4 GiB takes no more memory than
        // a small one. Once `left` is 0 the buffer is empty, which ends the entry.
        static const std::vector<char> zeros(1 << 20);
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), left));
        left -= n;
        co_return net::const_buffer(zeros.data(), n);
    }
};

} // namespace

TEST(ZipWriter, Zip64FieldsForAFileOf4GiBAndForOffsetsBeyondIt)
{
    constexpr std::uint64_t BIG = 0x100000001; // 4 GiB + 1
    std::vector<HeaderSink::Kept> kept;
    run([&]() -> net::awaitable<int> {
        ZipStreamWriter<HeaderSink> zip(HeaderSink{&kept});
        ZeroSource big{BIG};
        EXPECT_FALSE(co_await zip.add_entry("big", MARCH_15_2024, big, BIG));
        StringSource small{"abc"};
        EXPECT_FALSE(co_await zip.add_entry("abc", MARCH_15_2024, small, 3));
        EXPECT_TRUE(co_await zip.finish());
        co_return 0;
    }());

    // 53 is 30 bytes of header, 3 of name and a 20-byte ZIP64 field; 24 is a descriptor with
    // 8-byte sizes instead of the usual 16 bytes.
    const std::uint64_t small_at = 53 + BIG + 24;       // 0x10000004E
    const std::uint64_t cd_at = small_at + 33 + 3 + 16; // 0x100000082
    // The central headers are 46 + 3 + 20 bytes with two 8-byte sizes in the extra field, and 46 +
    // 3 + 12 with one 8-byte offset.
    const std::uint64_t zip64_end_at = cd_at + 69 + 61; // 0x100000104
    // Numbers are stored low byte first. FFFFFFFF in a 4-byte field says that the true value is in
    // the ZIP64 data; only fields that overflow carry it, so the end record marks the directory's
    // offset but gives its size, 130, directly.
    const std::vector<std::pair<std::uint64_t, std::string>> expected = {
        // The local header says: sizes in the ZIP64 field (zeros, known only after the data).
        {0, from_hex("504B0304 2D00 0808 0000 BD6D 6F58 00000000 FFFFFFFF FFFFFFFF 0300 1400"
                     "626967 0100 1000 0000000000000000 0000000000000000")},
        // The descriptor with 8-byte sizes; CRC-32 of 4 GiB + 1 zero bytes.
        {53 + BIG, from_hex("504B0708 FF12D941 0100000001000000 0100000001000000")},
        // The small entry starts past 4 GiB; its own headers need nothing special.
        {small_at, from_hex("504B0304 0A00 0808 0000 BD6D 6F58 00000000 00000000 00000000 0300 0000"
                            "616263")},
        {small_at + 36, from_hex("504B0708 C2412435 03000000 03000000")},
        // Central headers: ZIP64 sizes for the big one, a ZIP64 offset for the small one.
        {cd_at, from_hex("504B0102 2D03 2D00 0808 0000 BD6D 6F58 FF12D941 FFFFFFFF FFFFFFFF 0300"
                         "1400 0000 0000 0000 0000A481 00000000 626967"
                         "0100 1000 0100000001000000 0100000001000000")},
        {cd_at + 69,
         from_hex("504B0102 2D03 2D00 0808 0000 BD6D 6F58 C2412435 03000000 03000000 0300"
                  "0C00 0000 0000 0000 0000A481 FFFFFFFF 616263"
                  "0100 0800 4E00000001000000")},
        // ZIP64 end record and locator, then the end record pointing at them.
        {zip64_end_at, from_hex("504B0606 2C00000000000000 2D03 2D00 00000000 00000000"
                                "0200000000000000 0200000000000000 8200000000000000"
                                "8200000001000000")},
        {zip64_end_at + 56, from_hex("504B0607 00000000 0401000001000000 01000000")},
        {zip64_end_at + 76, from_hex("504B0506 0000 0000 0200 0200 82000000 FFFFFFFF 0000")},
    };
    // Fatal, unlike the checks in the loop, which index both lists by the same `i`.
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].offset, expected[i].first);
        EXPECT_EQ(to_hex(kept[i].bytes), to_hex(expected[i].second));
    }
}

// 65,535 is 0xFFFF, the marker itself, so that count cannot be given directly although it fits in
// 16 bits. 65,534 is the last one that needs no ZIP64 record.
TEST(ZipWriter, EntryCountsFromTheMarkerOnGoToTheZip64EndRecord)
{
    for (std::uint64_t entries : {65534u, 65535u, 70000u}) {
        SCOPED_TRACE(entries);
        std::vector<HeaderSink::Kept> kept;
        run([&]() -> net::awaitable<int> {
            ZipStreamWriter<HeaderSink> zip(HeaderSink{&kept});
            for (std::uint64_t i = 0; i < entries; ++i) {
                ZeroSource none{0};
                EXPECT_FALSE(co_await zip.add_entry("e", MARCH_15_2024, none, 0));
            }
            // This empties only the list. The sink goes on counting from where it was, so the
            // offsets kept from here on are still those in the whole archive.
            kept.clear(); // only the end records matter here
            EXPECT_TRUE(co_await zip.finish());
            co_return 0;
        }());
        const std::uint64_t cd_size = 47 * entries;
        // A local header with its one-byte name and a descriptor, without data. That makes 47
        // bytes, by chance the same as a central header here.
        const std::uint64_t cd_offset = (31 + 16) * entries;
        std::string end = kept.back().bytes;
        ASSERT_EQ(end.size(), 22u);
        std::uint16_t count16 = 0;
        std::memcpy(&count16, end.data() + 10, 2);
        if (entries < 65535) {
            EXPECT_EQ(count16, entries);
            // A central header directly before the end record shows that no ZIP64 record or
            // locator came between them.
            EXPECT_EQ(kept[kept.size() - 2].bytes.substr(0, 4), "PK\x01\x02");
            continue;
        }
        EXPECT_EQ(count16, 0xFFFF);
        ASSERT_GE(kept.size(), 3u);
        // The last three writes kept are the ZIP64 end record, the locator and the end record, in
        // that order.
        const auto& zip64_end = kept[kept.size() - 3];
        EXPECT_EQ(zip64_end.offset, cd_offset + cd_size);
        std::uint64_t count64 = 0, size64 = 0, offset64 = 0;
        std::memcpy(&count64, zip64_end.bytes.data() + 32, 8);
        std::memcpy(&size64, zip64_end.bytes.data() + 40, 8);
        std::memcpy(&offset64, zip64_end.bytes.data() + 48, 8);
        EXPECT_EQ(count64, entries);
        EXPECT_EQ(size64, cd_size);
        EXPECT_EQ(offset64, cd_offset);
        std::uint64_t located = 0;
        std::memcpy(&located, kept[kept.size() - 2].bytes.data() + 8, 8);
        // The locator must lead to the ZIP64 end record, since a reader starts from the end of the
        // archive and finds that record through it.
        EXPECT_EQ(located, zip64_end.offset);
    }
}

// A layout's measure, taken from names and sizes alone, is the length of the archive the writer
// makes of those entries, wherever ZIP64 fields come in: an entry of 4 GiB, offsets past it, and
// entry counts from the 16-bit marker on.
TEST(ZipLayout, TheMeasureIsTheLengthOfTheArchiveWritten)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint64_t>> entries;
    };
    // The size 0x100000000 is the first that 32 bits cannot hold. For 65,535 entries the directory
    // starts at 48 * 65,535 = 3,145,680, and 47 * 65,535 bytes of headers and 98 of end records
    // bring the length to 6,225,923.
    std::vector<Case> cases = {
        {"empty", {}},
        {"one file of 4 GiB, then one past it", {{"big", 0x100000000}, {"\xC3\xA9t\xC3\xA9", 3}}},
        {"65,535 entries", std::vector<std::pair<std::string, std::uint64_t>>(65535, {"e", 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveMeasure measure;
        std::vector<HeaderSink::Kept> kept;
        std::uint64_t written = 0;
        std::uint64_t cd_offset = 0;
        run([&]() -> net::awaitable<int> {
            ZipStreamWriter<HeaderSink> zip(HeaderSink{&kept});
            for (const auto& [name, size] : c.entries) {
                // Takes the name's length in bytes, so the accented name counts as 5, not 3.
                measure.add(name.size(), size);
                ZeroSource data{size};
                EXPECT_FALSE(co_await zip.add_entry(name, MARCH_15_2024, data, size));
            }
            // Read before finish, when the entries are out and the directory is not, so this is
            // where the directory starts.
            cd_offset = zip.written();
            auto sink = co_await zip.finish();
            EXPECT_TRUE(sink);
            // The returned sink has counted the directory and the end records too, which makes its
            // count the full length of the archive.
            written = sink->count;
            co_return 0;
        }());
        EXPECT_EQ(measure.extent().central_directory_offset, cd_offset);
        EXPECT_EQ(measure.extent().length, written);
    }
}
