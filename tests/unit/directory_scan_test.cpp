/*
 * Fills a scratch directory with real entries, lists it with get_files_in_dir2 and checks the
 * names, directory flags and size texts of the rows. Rows come in the directory's own reading
 * order, so a row among several is found by name, not by position. Failed listings are compared by
 * errno value.
 */
#include "lookup/directory_scan.hpp"
#include "scratch_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class GetFilesInDir2 : public ScratchDirTest {
protected:
    // A failed write ends only this helper, as ASSERT_TRUE returns from the function it stands in;
    // the calling test goes on with the failure recorded.
    void write_file(const std::string& name, std::size_t size)
    {
        std::ofstream out(root_ / name, std::ios::binary);
        out << std::string(size, 'x');
        ASSERT_TRUE(out) << name;
    }

    // A failed listing is recorded as a test failure and then yields an empty vector, so an error
    // is never dereferenced as rows.
    std::vector<DirectoryFile> scan()
    {
        auto rows = get_files_in_dir2(root_.string());
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<DirectoryFile>{};
    }

    // The pointer leads into the caller's vector, so that vector must be held in a variable for as
    // long as the row is used; null means no such name.
    const DirectoryFile* find(const std::vector<DirectoryFile>& rows, const std::string& name)
    {
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const DirectoryFile& r) { return r.file_name == name; });
        return it == rows.end() ? nullptr : &*it;
    }
};

} // namespace

TEST_F(GetFilesInDir2, EmptyDirectoryGivesNoRows)
{
    EXPECT_TRUE(scan().empty());
}

TEST_F(GetFilesInDir2, EachKindOfEntryGivesItsRow)
{
    write_file("a.txt", 1536);
    write_file(".hidden", 0);
    write_file("big", 12345);
    fs::create_directory(root_ / "docs");
    fs::create_directory_symlink("docs", root_ / "to-docs");
    fs::create_symlink("missing-target-of-22-b", root_ / "dangling");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

    const auto rows = scan();
    struct Expected {
        const char* name;
        bool is_dir;
        const char* size;
    };
    // Sizes count in thousands with two decimals: 1536 bytes are 1.536 thousand, shown as 1.54 KB.
    const Expected expected[] = {
        {"a.txt", false, "1.54 KB"},
        {".hidden", false, "0 B"},
        {"big", false, "12.35 KB"},
        {"docs/", true, ""},
        {"to-docs", false, "4 B"}, // a link is never a directory; its
                                   // size is its target's length
        {"dangling", false, "22 B"},
        {"fifo", false, "0 B"},
    };
    EXPECT_EQ(rows.size(), std::size(expected));
    for (const auto& e : expected) {
        const auto* row = find(rows, e.name);
        ASSERT_NE(row, nullptr) << e.name;
        EXPECT_EQ(row->is_dir, e.is_dir) << e.name;
        EXPECT_EQ(row->file_size, e.size) << e.name;
    }
    EXPECT_EQ(find(rows, "."), nullptr);
    EXPECT_EQ(find(rows, ".."), nullptr);
    EXPECT_EQ(find(rows, "./"), nullptr);
    EXPECT_EQ(find(rows, "../"), nullptr);
}

TEST_F(GetFilesInDir2, RowsKeepTheOrderOfTheDirectoryRead)
{
    // Names are written out of alphabetical order, and the reference comes from another read of
    // the unchanged directory, not from a sorted list.
    for (const char* name : {"m", "b", "z", "a", "k", "c", "y", "d"})
        write_file(name, 1);
    std::vector<std::string> system_order;
    for (const auto& entry : fs::directory_iterator(root_))
        system_order.push_back(entry.path().filename().string());

    std::vector<std::string> listed;
    for (const auto& row : scan())
        listed.push_back(row.file_name);
    EXPECT_EQ(listed, system_order);
}

TEST_F(GetFilesInDir2, NamesThatAreNotUtf8AreListedWithReplacementCharacters)
{
    write_file("caf\xC3\xA9.txt", 3);
    write_file("bad\xFF\xFE.txt", 2);
    fs::create_directory(root_ / "dir\xC0");

    const auto rows = scan();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_NE(find(rows, "caf\xC3\xA9.txt"), nullptr);
    // Each of the two bad bytes becomes its own U+FFFD, three bytes in UTF-8. The size is still
    // the file's, though no entry on disk bears the repaired name.
    const auto* bad = find(rows, "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->file_size, "2 B");
    const auto* dir = find(rows, "dir\xEF\xBF\xBD/");
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->is_dir);
}

TEST_F(GetFilesInDir2, TrailingSlashAndRelativePathsAreAccepted)
{
    write_file("only", 5);
    const auto rows = get_files_in_dir2(root_.string() + "/");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].file_name, "only");

    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the assertion
    // that could leave the test early.
    fs::current_path(root_);
    const auto here = get_files_in_dir2(".");
    fs::current_path(cwd);
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->size(), 1u);
}

TEST_F(GetFilesInDir2, DirectoryThatCannotBeOpenedIsAnError)
{
    write_file("file", 1);
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(root_ / "missing").string(), ENOENT},
        {(root_ / "file").string(), ENOTDIR},
        {(root_ / "file/").string(), ENOTDIR},
    };
    for (const auto& c : cases) {
        const auto rows = get_files_in_dir2(c.path);
        ASSERT_FALSE(rows.has_value()) << c.path;
        EXPECT_EQ(rows.error().value(), c.error) << c.path;
    }
}
