#include "dir_to_zip/crc_memory.hpp"
#include "scratch_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Keys told apart by `n`, spread over every field.
CrcKey made_key(std::uint64_t n)
{
    return {n % 3, n, n * 7, 1700000000 + static_cast<std::int64_t>(n), 1700000000, 0, 5};
}

// A read that began long after any key of made_key() last changed.
constexpr std::timespec LATER{1800000000, 0};

class ZipCrcMemory : public ScratchDirTest {
protected:
    void write(const std::string& name, const std::string& data) const
    {
        std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << data;
    }

    struct stat status_of(const std::string& name) const
    {
        struct stat st {};
        EXPECT_EQ(::stat((root_ / name).c_str(), &st), 0);
        return st;
    }

    CrcKey key_of(const std::string& name) const { return CrcKey::of(status_of(name)); }

    // Gives the file `name` the modification time of `st`, leaving its access time.
    void set_modified(const std::string& name, const struct stat& st) const
    {
        const std::timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0), 0);
    }

    // Waits until the kernel's coarse clock has moved past the last change of `name`, so that a
    // change made now is stamped with a later time, as one made after a read that began two
    // seconds after it would be.
    void wait_past_change(const std::string& name) const
    {
        const struct stat st = status_of(name);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            const std::timespec now = crc_read_moment();
            if (now.tv_sec > st.st_ctim.tv_sec ||
                (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// The moment of a read that began two seconds after the last change of `key`'s file. The test
// takes it so instead of waiting those seconds.
std::timespec two_seconds_after(const CrcKey& key)
{
    return {static_cast<std::time_t>(key.changed_sec + 2), static_cast<long>(key.changed_nsec)};
}

TEST_F(ZipCrcMemory, AnswersOnlyTheFileStateItWasComputedFor)
{
    struct Case {
        const char* change;
        std::function<void(const std::string&)> make;
    };
    // Each change keeps what it can of the key as it was: the length, the modification time.
    const Case cases[] = {
        {"rewritten at the same length, its time set back",
         [this](const std::string& f) {
             const struct stat before = status_of(f);
             write(f, "second");
             set_modified(f, before);
         }},
        {"truncated", [this](const std::string& f) { fs::resize_file(root_ / f, 3); }},
        {"replaced by a rename of a file of the same length and time",
         [this](const std::string& f) {
             write(f + ".new", "second");
             set_modified(f + ".new", status_of(f));
             fs::rename(root_ / (f + ".new"), root_ / f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        CrcMemory memory;
        const std::string f = std::string("file-") + std::to_string(&c - cases);
        write(f, "first!");
        const CrcKey key = key_of(f);
        memory.remember(key, 0x1234, two_seconds_after(key), true);
        EXPECT_EQ(memory.find(key_of(f)), 0x1234u) << "the same state, looked at again";

        wait_past_change(f);
        c.make(f);
        EXPECT_EQ(memory.find(key_of(f)), std::nullopt);
    }
}

TEST_F(ZipCrcMemory, TheKeyOfStatxIsTheKeyOfStat)
{
    write("f", "some bytes");
    struct statx stx {};
    ASSERT_EQ(::statx(AT_FDCWD, (root_ / "f").c_str(), 0, STATX_BASIC_STATS, &stx), 0);
    EXPECT_EQ(CrcKey::of(stx), key_of("f"));
    EXPECT_EQ(key_of("f").size, 10u);
}

TEST_F(ZipCrcMemory, RemembersOnlyFilesLeftAloneTwoSecondsOnALocalFileSystem)
{
    const CrcKey key = {1, 2, 3, 1000, 1000, 0, 500};
    struct Case {
        std::timespec read_began;
        bool is_known_local;
        bool is_remembered;
    };
    const Case cases[] = {
        {{1000, 500}, true, false},      // changed as the read began
        {{1002, 499}, true, false},      // a nanosecond short of two seconds
        {{1002, 500}, true, true},       // two seconds exactly
        {{5000, 0}, true, true},         // long ago
        {{999, 0}, true, false},         // after the read began, by a clock set back
        {{5000, 0}, false, false},       // on a file system not known to be local
        {{1003, 999999999}, true, true}, // the nanoseconds of the moment count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.read_began.tv_sec) + "." +
                     std::to_string(c.read_began.tv_nsec));
        CrcMemory memory;
        memory.remember(key, 7, c.read_began, c.is_known_local);
        EXPECT_EQ(memory.find(key).has_value(), c.is_remembered);
    }

    CrcMemory memory;
    write("new", "just written");
    const std::timespec began = crc_read_moment();
    const CrcKey fresh = key_of("new");
    memory.remember(fresh, 7, began, true);
    EXPECT_EQ(memory.find(fresh), std::nullopt) << "a file written just now";
}

TEST_F(ZipCrcMemory, Forgets65536EntriesBackTheLeastRecentlyUsed)
{
    CrcMemory memory;
    for (std::uint64_t n = 0; n < 65536; ++n)
        memory.remember(made_key(n), static_cast<std::uint32_t>(n), LATER, true);
    ASSERT_EQ(memory.find(made_key(0)), 0u);
    memory.remember(made_key(2), 0xABCD, LATER, true); // known already: takes no room
    memory.remember(made_key(65536), 65536, LATER, true);

    EXPECT_EQ(memory.find(made_key(1)), std::nullopt);
    EXPECT_EQ(memory.find(made_key(2)), 0xABCDu);
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{40000},
                            std::uint64_t{65535}, std::uint64_t{65536}})
        EXPECT_EQ(memory.find(made_key(n)), n) << n;
    memory.remember(made_key(65537), 65537, LATER, true);
    EXPECT_EQ(memory.find(made_key(4)), std::nullopt) << "the next least recently used";
}

// Every entry taken out to make room must leave each other one findable, whichever slots their
// keys' probes share.
TEST_F(ZipCrcMemory, KeepsExactlyTheNewestThroughChurn)
{
    constexpr std::uint64_t kept = 1000;
    CrcMemory memory(kept);
    for (std::uint64_t n = 0; n < 20 * kept; ++n) {
        memory.remember(made_key(n), static_cast<std::uint32_t>(n * 3), LATER, true);
        if (n < kept)
            continue;
        ASSERT_EQ(memory.find(made_key(n - kept)), std::nullopt) << n;
        // Found oldest first, the entries keep their order of use.
        for (std::uint64_t m = n - kept + 1; n % 997 == 0 && m <= n; ++m) {
            ASSERT_EQ(memory.find(made_key(m)), m * 3) << m << " after " << n;
        }
    }
    std::size_t found = 0;
    for (std::uint64_t n = 0; n < 20 * kept; ++n)
        if (auto crc = memory.find(made_key(n))) {
            EXPECT_EQ(*crc, n * 3);
            ++found;
        }
    EXPECT_EQ(found, kept);
}

TEST_F(ZipCrcMemory, ThreadsShareItAndFindOnlyWhatWasRemembered)
{
    CrcMemory memory(256);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&memory, &wrong, t] {
            for (std::uint64_t i = 0; i < 20000; ++i) {
                const std::uint64_t n = (i * 7919 + static_cast<std::uint64_t>(t) * 131) % 1000;
                if (auto crc = memory.find(made_key(n)); crc && *crc != n + 1)
                    ++wrong[t];
                else if (!crc)
                    memory.remember(made_key(n), static_cast<std::uint32_t>(n + 1), LATER, true);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
