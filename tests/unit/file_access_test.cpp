#include "main/file_access.hpp"

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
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
        std::ofstream(root_ / "file.bin", std::ios::binary) << std::string(1234, 'x');
        fs::create_directory(root_ / "dir");
        fs::create_symlink("file.bin", root_ / "link");
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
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

// A FIFO without a writer must not hold the open up; it is refused like a directory.
TEST_P(FileAccess, OnlyRegularFilesOpen)
{
    auto fd = open_regular_file(path("link").c_str(), GetParam());
    ASSERT_TRUE(fd);
    char byte = 0;
    EXPECT_EQ(::pread(fd->get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    for (const std::string& name : {path("dir"), path("fifo"), missing()}) {
        auto refused = open_regular_file(name.c_str(), GetParam());
        ASSERT_FALSE(refused) << name;
        EXPECT_FALSE(would_block(refused.error())) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FileAccess,
                         ::testing::Values(Access::may_wait, Access::cached_only));

} // namespace
