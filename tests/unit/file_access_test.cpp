#include "base/file_access.hpp"
#include "base/local_mounts.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class FileAccess : public ::testing::TestWithParam<Access> {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "tandrel-access-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // As the server has the pool do for the first file on a mount it meets.
        learn_mount(root_.c_str());
        std::ofstream(root_ / "file.bin", std::ios::binary) << std::string(1234, 'x');
        fs::create_directory(root_ / "dir");
        fs::create_symlink("file.bin", root_ / "link");
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
        fs::create_symlink("fifo", root_ / "fifo-link");
        // Following a link writes its access time while that is not later than its change time
        // (relatime), and a cached lookup leaves such a write to the pool: the links get an
        // access time ahead of the clock, as a link followed before has one after its change.
        for (const char* link : {"link", "fifo-link"}) {
            timespec times[2];
            ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
            times[0].tv_sec += 3600;
            times[1].tv_nsec = UTIME_OMIT;
            ASSERT_EQ(::utimensat(AT_FDCWD, path(link).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string path(const char* name) const { return (root_ / name).string(); }

    // A name never looked up is not in the kernel's cache even as missing, and a cached-only
    // lookup of it would block; one lookup that may wait puts it there.
    std::string missing() const
    {
        std::string name = (root_ / "missing").string();
        EXPECT_FALSE(read_metadata(name.c_str(), Access::may_wait));
        return name;
    }

    fs::path root_;
};

// Everything here was just made, so the kernel holds it in memory and a cached-only call must
// answer exactly as one that may wait.
TEST_P(FileAccess, MetadataFollowsLinksAndTellsRegularFilesApart)
{
    for (const char* name : {"file.bin", "link"}) {
        auto meta = read_metadata(path(name).c_str(), GetParam());
        ASSERT_TRUE(meta) << name;
        EXPECT_TRUE(meta->is_regular) << name;
        EXPECT_EQ(meta->size, 1234u) << name;
    }
    for (const char* name : {"dir", "fifo"}) {
        auto meta = read_metadata(path(name).c_str(), GetParam());
        ASSERT_TRUE(meta) << name;
        EXPECT_FALSE(meta->is_regular) << name;
    }
    auto gone = read_metadata(missing().c_str(), GetParam());
    ASSERT_FALSE(gone);
    EXPECT_FALSE(would_block(gone.error()));
}

// A FIFO without a writer must not hold the open up; it is refused like a directory. The size
// is the open file's own.
TEST_P(FileAccess, OnlyRegularFilesOpen)
{
    auto file = open_regular_file(path("link").c_str(), GetParam());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 1234u);
    char byte = 0;
    EXPECT_EQ(::pread(file->fd->get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    for (const std::string& name : {path("dir"), path("fifo"), missing()}) {
        auto refused = open_regular_file(name.c_str(), GetParam());
        ASSERT_FALSE(refused) << name;
        EXPECT_FALSE(would_block(refused.error())) << name;
    }
}

// Opening a FIFO for reading releases a writer waiting in its open: looking at one must never
// do that.
TEST_P(FileAccess, AFifoIsNeverOpened)
{
    std::string fifo = path("fifo");
    std::atomic<bool> writer_released{false};
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // waits for a reader
        writer_released = true;
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_FALSE(read_metadata(fifo.c_str(), GetParam())->is_regular);
    EXPECT_FALSE(open_regular_file(fifo.c_str(), GetParam()));
    EXPECT_FALSE(open_regular_file(path("fifo-link").c_str(), GetParam()));
    // A reader would have let the writer go at once; give it a moment to show if it did.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writer_released);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(reader);
}

// The name now leads to another file than the one looked at: the open says so instead of
// handing out the other file under the first one's length.
TEST_P(FileAccess, AFileReplacedAfterTheLookIsNoticed)
{
    auto seen = read_metadata(path("file.bin").c_str(), Access::may_wait);
    ASSERT_TRUE(seen);
    std::ofstream(root_ / "other.bin", std::ios::binary) << std::string(99, 'y');
    fs::rename(root_ / "other.bin", root_ / "file.bin");
    auto file = open_seen_file(path("file.bin").c_str(), GetParam(), *seen);
    ASSERT_FALSE(file);
    EXPECT_TRUE(is_changed(file.error()));
    EXPECT_FALSE(would_block(file.error()));
    // The kernel's own codes of the same names are failures, not these outcomes: a stale NFS
    // handle is no reason to look again.
    const auto& system = boost::system::system_category();
    EXPECT_FALSE(is_changed(boost::system::error_code(ESTALE, system)));
    EXPECT_FALSE(would_block(boost::system::error_code(EAGAIN, system)));
    auto again = open_regular_file(path("file.bin").c_str(), GetParam());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 99u);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FileAccess,
                         ::testing::Values(Access::may_wait, Access::cached_only));

// A file in memory on a file system that is not known to be local is left to the pool, even
// once its mount is decided; in the temporary directory above, the same look answers at once.
TEST(FileAccessElsewhere, OnlyLocalFileSystemsAnswerCachedLooks)
{
    const char* elsewhere = "/dev/pts/ptmx";
    struct statfs devpts {};
    if (::statfs(elsewhere, &devpts) != 0 || devpts.f_type != 0x1cd1)
        GTEST_SKIP() << "no devpts at /dev/pts";
    ASSERT_TRUE(read_metadata(elsewhere, Access::may_wait));
    learn_mount(elsewhere);
    auto looked = read_metadata(elsewhere, Access::cached_only);
    ASSERT_FALSE(looked);
    EXPECT_TRUE(would_block(looked.error()));
}

} // namespace
