/*
 * Lists a scratch directory through Directory and checks what next() hands out and what a failed
 * open() reports. Names must arrive as the raw bytes on disk, and a symbolic link as a link, not
 * as the file it leads to.
 */
#include "base/directory.hpp"
#include "scratch_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class DirectoryRead : public ScratchDirTest {};

} // namespace

TEST_F(DirectoryRead, GivesEveryEntryButDotAndDotDotWithItsKindThenCloses)
{
    std::ofstream(root_ / "file") << "x";
    std::ofstream(root_ / ".hidden") << "x";
    std::ofstream(root_ / "bad\xFF") << "x";
    fs::create_directory(root_ / "dir");
    fs::create_symlink("file", root_ / "link");

    auto dir = Directory::open(root_.c_str());
    ASSERT_TRUE(dir.has_value());
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (auto entry = dir->next())
        entries.emplace_back(entry->name, entry->kind);
    // Running out closes the directory, which then tests false, and a further next() must still
    // answer with nothing.
    EXPECT_FALSE(*dir);
    EXPECT_FALSE(dir->next().has_value());

    // Read order is the file system's own, so both lists are compared in name order; the expected
    // one is written sorted.
    std::sort(entries.begin(), entries.end());
    const std::pair<std::string, unsigned char> expected[] = {
        {".hidden", DT_REG}, {"bad\xFF", DT_REG}, {"dir", DT_DIR},
        {"file", DT_REG},    {"link", DT_LNK},
    };
    // The loop indexes both lists by the same counter, so a differing count must stop the test
    // first.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].first, expected[i].first);
        // A file system that does not report kinds leaves them to the caller.
        EXPECT_TRUE(entries[i].second == expected[i].second || entries[i].second == DT_UNKNOWN)
            << entries[i].first;
    }
}

TEST_F(DirectoryRead, FailedOpenIsTheSystemsError)
{
    std::ofstream(root_ / "file") << "x";
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(root_ / "missing").string(), ENOENT},
        {(root_ / "file").string(), ENOTDIR},
    };
    for (const auto& c : cases) {
        const auto dir = Directory::open(c.path.c_str());
        ASSERT_FALSE(dir.has_value()) << c.path;
        EXPECT_EQ(dir.error().value(), c.error) << c.path;
    }
}
