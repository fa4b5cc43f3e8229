#include "descriptors_taken.hpp"
#include "dir_to_zip/walk.hpp"
#include "html/utf8.hpp"
#include "scratch_dir.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class ZipWalk : public ScratchDirTest {
protected:
    void file(const std::string& rel, const std::string& data = "x")
    {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << data;
    }
    void dir(const std::string& rel) { fs::create_directories(root_ / rel); }
    void link(const std::string& target, const std::string& rel)
    {
        fs::create_symlink(target, root_ / rel);
    }
    std::string at(const std::string& rel = "") const { return (root_ / rel).string(); }

    static std::vector<std::string> names(TreeWalk walk, std::size_t* most_open = nullptr)
    {
        std::vector<std::string> out;
        while (auto item = walk.next()) {
            out.push_back(item->name);
            if (most_open)
                *most_open = std::max(*most_open, walk.open_dirs());
        }
        return out;
    }
};

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_F(ZipWalk, NamesAreRelativeToTheRootAndLinksAreNotDescended)
{
    file("docs/sub/x.txt");
    file("docs/a.txt");
    file("top.txt");
    dir("docs/empty/deeper");
    link("docs", "docs-link");
    link("top.txt", "top-link");
    link("missing", "dangling");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);

    EXPECT_EQ(sorted(names(TreeWalk(at()))),
              (std::vector<std::string>{"dangling", "docs-link", "docs/a.txt", "docs/sub/x.txt",
                                        "top-link", "top.txt"}));
    // Walking a subdirectory names its entries from there; a trailing slash changes nothing.
    EXPECT_EQ(sorted(names(TreeWalk(at("docs")))),
              (std::vector<std::string>{"a.txt", "sub/x.txt"}));
    EXPECT_EQ(sorted(names(TreeWalk(at("docs") + "/"))),
              (std::vector<std::string>{"a.txt", "sub/x.txt"}));
}

TEST_F(ZipWalk, PathsOpenTheItemsTheNamesStandFor)
{
    file("a/b/c.txt", "deep");
    TreeWalk walk(at());
    auto item = walk.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "a/b/c.txt");
    int fd = ::openat(item->at, item->path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char data[8] = {};
    EXPECT_EQ(::read(fd, data, sizeof data), 4);
    ::close(fd);
    EXPECT_EQ(std::string(data), "deep");
    EXPECT_FALSE(walk.next());
}

// Coming back up from a directory that was moved away meanwhile, the walk goes on in the
// directory it came down through, not in the one the moved directory now lies in.
TEST_F(ZipWalk, ADirectoryMovedAwayLeadsBackToWhereTheWalkCameFrom)
{
    // Files and directories mixed, so that in any listing order some file of "a" comes after the
    // first directory, which moves away while the walk is in it. "elsewhere", where it goes, has
    // files of the same names.
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        file("top/a/z" + n, "a");
        file("top/a/b" + n + "/inside", "b");
        file("elsewhere/z" + n, "elsewhere");
        expected.push_back("a/b" + n + "/inside=b");
        expected.push_back("a/z" + n + "=a");
    }
    TreeWalk walk(at("top"));
    std::vector<std::string> contents;
    bool is_moved = false;
    while (auto item = walk.next()) {
        if (!is_moved && item->name.ends_with("/inside")) {
            const std::string dir = item->name.substr(2, item->name.find('/', 2) - 2);
            fs::rename(root_ / "top/a" / dir, root_ / "elsewhere" / dir);
            is_moved = true;
        }
        int fd = ::openat(item->at, item->path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << item->name;
        char data[16] = {};
        ASSERT_GT(::read(fd, data, sizeof data - 1), 0);
        ::close(fd);
        contents.push_back(item->name + "=" + data);
    }
    EXPECT_EQ(sorted(contents), sorted(expected));
}

TEST_F(ZipWalk, RootThatIsNotADirectory)
{
    file("docs/report.txt");
    link("docs", "docs-link");
    struct Case {
        std::string root;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        // A file is the one item, under its own name.
        {at("docs/report.txt"), {"report.txt"}},
        // A link to a directory is descended.
        {at("docs-link"), {"report.txt"}},
        {at("missing"), {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(names(TreeWalk(c.root)), c.names);
    }
}

TEST_F(ZipWalk, DeepTreesHoldAtMostTenHandlesAndKeepTheSystemOrder)
{
    // 15 levels, each with more entries than one read takes, so that handles stay open and
    // directories high up are read ahead while the walk is deep below them.
    constexpr int levels = 15;
    constexpr std::size_t files_per_level = 2 * READ_BATCH;
    std::string path;
    for (int depth = 0; depth < levels; ++depth) {
        for (std::size_t i = 0; i < files_per_level; ++i)
            file(path + "f" + std::to_string(i));
        dir(path + "side" + std::to_string(depth));
        file(path + "side" + std::to_string(depth) + "/s");
        path += "d/";
    }
    std::size_t most_open = 0;
    auto got = names(TreeWalk(at()), &most_open);
    EXPECT_LE(most_open, MAX_OPEN_DIRS);
    EXPECT_GE(most_open, MAX_OPEN_DIRS - 1);

    // The library's own recursive walk: directories before their contents, system order, no
    // limit on handles. Leaving out the directories, the order must be the same.
    std::vector<std::string> expected;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory())
            expected.push_back(fs::relative(it->path(), root_).string());
    }
    EXPECT_EQ(got.size(), levels * (files_per_level + 1));
    EXPECT_EQ(got, expected);
}

// The ZIP task takes what the walk has listed already without a trip to the blocking pool and
// calls next() for the rest: mixing the two must give the walk's own order, nothing twice.
TEST_F(ZipWalk, ListedItemsComeInTheWalksOrder)
{
    for (std::size_t i = 0; i < READ_BATCH + 40; ++i)
        file("big/f" + std::to_string(i));
    file("big/sub/inner.txt");
    file("top.txt");
    dir("empty");
    link("top.txt", "top-link");
    ASSERT_EQ(::mkfifo(at("big/fifo").c_str(), 0644), 0);

    std::vector<std::string> mixed;
    std::size_t listed = 0;
    TreeWalk walk(at());
    for (;;) {
        auto item = walk.next_listed();
        if (item)
            ++listed;
        else
            item = walk.next();
        if (!item)
            break;
        mixed.push_back(item->name);
    }
    EXPECT_EQ(mixed, names(TreeWalk(at())));
    EXPECT_EQ(mixed.size(), READ_BATCH + 43);
    // Most items come from entries read already.
    EXPECT_GT(listed, READ_BATCH);
}

// The ZIP task walks in slices of a bounded number of steps, so that a tree of empty directories
// gives its thread back between slices: a slice may end without an item, and the slices together
// must give the walk's own order.
TEST_F(ZipWalk, BoundedSlicesEndWithoutAnItemAndKeepTheOrder)
{
    for (int i = 0; i < 300; ++i)
        dir("empty/d" + std::to_string(i));
    std::string deep = "deep/";
    for (std::size_t depth = 0; depth < MAX_OPEN_DIRS + 3; ++depth) {
        for (std::size_t i = 0; i < READ_BATCH + 1; ++i)
            dir(deep + "e" + std::to_string(i));
        deep += "d/";
    }
    file(deep + "bottom.txt");
    file("empty/d7/inside.txt");
    file("top.txt");
    std::vector<std::string> expected;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory())
            expected.push_back(fs::relative(it->path(), root_).string());
    }
    ASSERT_EQ(sorted(expected),
              (std::vector<std::string>{deep + "bottom.txt", "empty/d7/inside.txt", "top.txt"}));

    for (std::size_t steps : {1, 2, 7, 64}) {
        SCOPED_TRACE(steps);
        TreeWalk walk(at());
        std::vector<std::string> got;
        std::size_t empty_slices = 0;
        while (!walk.is_done()) {
            std::size_t budget = steps;
            auto item = walk.next(budget);
            if (item)
                got.push_back(item->name);
            else if (!walk.is_done())
                ++empty_slices;
        }
        EXPECT_EQ(got, expected);
        // Some 3,600 directories among three files: far more slices than items.
        EXPECT_GT(empty_slices, 3000 / steps);
    }
}

TEST_F(ZipWalk, SocketsAndFifosAreLeftOut)
{
    file("plain");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = at("sock");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    EXPECT_EQ(names(TreeWalk(at())), std::vector<std::string>{"plain"});
}

TEST(ZipNames, InvalidUtf8BecomesReplacementCharacters)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"end\xC3", "end" + R},
        // A truncated sequence is one replacement; the byte that broke it starts afresh.
        {"\xF0\x9F\x98"
         "x",
         R + "x"},
        {"\xE2\x9C\xC3\xA9", R + "\xC3\xA9"},
        // Overlong forms, surrogates and code points past U+10FFFF: each byte on its own.
        {"\xC0\xAF", R + R},
        {"\xE0\x80\xAF", R + R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\x80\xBF", R + R},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(repair_utf8(c.in), c.out);
    }
}

// Out of descriptors, the walk takes no step that needs one: a directory it cannot open now is
// not passed over, as one that cannot be read is, but walked once descriptors are free again.
TEST_F(ZipWalk, ADirectoryThatFindsNoDescriptorIsWalkedOnceThereAreSome)
{
    file("top.txt");
    file("d1/a.txt");
    file("d2/b.txt");
    file("d2/deeper/c.txt");
    TreeWalk walk(at());
    ASSERT_TRUE(walk.open_root());
    std::vector<std::string> got;
    {
        DescriptorsTaken taken;
        // A few calls, each of which may give what the root's listing holds already.
        for (int i = 0; i < 4 && !walk.is_done(); ++i) {
            if (auto item = walk.next())
                got.push_back(item->name);
        }
        EXPECT_TRUE(walk.is_out_of_descriptors());
        EXPECT_FALSE(walk.is_done());
    }
    while (auto item = walk.next())
        got.push_back(item->name);
    EXPECT_TRUE(walk.is_done());
    EXPECT_EQ(sorted(got),
              (std::vector<std::string>{"d1/a.txt", "d2/b.txt", "d2/deeper/c.txt", "top.txt"}));
}
