/*
 * Checks that the path cache answers from memory only while nothing on the way to a name has
 * changed. A test builds a small tree in the working directory, looks a name up until the cache
 * remembers it, changes the tree and asks `find` again. The cache learns of changes from kernel
 * events that it takes in when it is next asked, so the counts of files, watches and missing names
 * are read after such a call. Files and missing names have limits of their own, and a further
 * limit holds for watches.
 */
#include "cache_tree.hpp"
#include "lookup/look_up.hpp"
#include "lookup/path_cache.hpp"
#include "mount_namespace.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <variant>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class PathCacheTest : public CacheTreeTest {
protected:
    // Looks the file `path` up through `cache` as a request does: whether it found the file and
    // remembered it.
    static bool look_up(PathCache& cache, const std::string& path)
    {
        Found found = look_up_now({&cache, nullptr}, path);
        // Finding the file is not enough: a file can be answered without being remembered, as for
        // a path that is too deep or when watches run out.
        return std::holds_alternative<FoundFile>(found) && cache.find(path, take_moment());
    }

    // Of the limits, the first bounds the remembered files, the second the watches and the fourth
    // the missing names, as the tests of the bounds below show.
    static std::unique_ptr<PathCache> make_cache(CacheLimits limits = {16, 64, 1 << 20, 16})
    {
        return CacheTreeTest::make_cache<PathCache>(limits);
    }

    // Each change on the path of a remembered file, made to a fresh tree in the working
    // directory.
    void expect_every_change_drops_the_file();
};

// Without events for the scratch directory's file system there is nothing to test here: the
// cache rightly remembers nothing there.
#define REQUIRE_CACHING(cache)                                                                     \
    ASSERT_TRUE(cache);                                                                            \
    if (!look_up(*cache, "a/b/c.txt") || !cache->find("a/b/c.txt", take_moment()))                 \
        GTEST_SKIP() << "the scratch directory's file system reports no reliable events";

void PathCacheTest::expect_every_change_drops_the_file()
{
    struct Case {
        const char* change;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"rewritten", [] { write("a/b/c.txt", "second"); }},
        {"truncated", [] { fs::resize_file("a/b/c.txt", 0); }},
        {"written through another link",
         [] {
             // Written through a name outside `a/b`, so no event of that directory tells of it; it
             // takes a watch on the file itself to notice.
             fs::create_hard_link("a/b/c.txt", "other");
             std::ofstream("other", std::ios::binary | std::ios::app) << "more";
         }},
        {"mode changed", [] { fs::permissions("a/b/c.txt", fs::perms::none); }},
        {"replaced by rename",
         [] {
             write("new", "third");
             fs::rename("new", "a/b/c.txt");
         }},
        {"removed", [] { fs::remove("a/b/c.txt"); }},
        {"parent renamed", [] { fs::rename("a/b", "a/d"); }},
        {"ancestor renamed", [] { fs::rename("a", "e"); }},
        {"parent made unreadable", [] { fs::permissions("a/b", fs::perms::none); }},
        {"ancestor replaced by a link",
         [] {
             // The path still leads to the same file afterwards, now through a link, and is
             // dropped all the same.
             fs::rename("a", "real");
             fs::create_directory_symlink("real", "a");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // The tree is made before the cache, so the cache starts without news of its making, and
        // one case's damage does not reach the next.
        make_fresh_tree();
        auto cache = make_cache();
        REQUIRE_CACHING(cache);
        c.make();
        EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
        EXPECT_EQ(cache->files(), 0u);
        EXPECT_EQ(cache->watches(), 0u) << "watches of dropped files are given up";
        std::error_code ignored;
        // Some cases take all permissions from a directory, which would keep the tree from being
        // removed. Which of these directories exist depends on the case, so errors are ignored.
        for (const char* dir : {"a", "a/b", "real", "real/b"})
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

TEST_F(PathCacheTest, EveryChangeOnThePathDropsTheFile)
{
    expect_every_change_drops_the_file();
}

TEST_F(PathCacheTest, OnTmpfsEveryChangeDropsWhatItTouchesToo)
{
    on_tmpfs([this] { expect_every_change_drops_the_file(); });
}

// These changes do raise events, since they happen in the directories on the way, but under names
// that are not part of the path. Dropping on any event there would empty the cache in a busy
// directory.
TEST_F(PathCacheTest, ChangesBesideThePathKeepTheFile)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    write("a/sibling.txt", "x");
    write("a/b/sibling.txt", "y");
    fs::create_directory("z");
    EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()));
}

TEST_F(PathCacheTest, AFileNotFoundForTwoTicksIsClosedWithItsWatches)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    // The lookup before counts as a use, and so does the `find` after this tick, so the second
    // tick keeps the file. Nothing finds it between the second and the third, which closes it.
    cache->close_unused();
    EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()));
    cache->close_unused();
    EXPECT_EQ(cache->files(), 1u);
    cache->close_unused();
    EXPECT_EQ(cache->files(), 0u);
    EXPECT_EQ(cache->watches(), 0u);
    EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
}

TEST_F(PathCacheTest, PathsThatAWatchCannotVouchForAreNotRemembered)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    fs::create_symlink("b/c.txt", "a/link.txt");
    fs::create_directory_symlink("a/b", "dirlink");
    // Two paths lead through links and two are spelled with a step that names nothing. They reach
    // the same file, yet the count below stays at the one remembered under its plain path.
    for (const std::string path : {"a/link.txt", "dirlink/c.txt", "a/./b/c.txt", "a//b/c.txt"}) {
        SCOPED_TRACE(path);
        look_up(*cache, path);
        EXPECT_FALSE(cache->find(path, take_moment()));
    }
    EXPECT_EQ(cache->files(), 1u);
}

TEST_F(PathCacheTest, ADeepPathIsAnsweredButNotWatched)
{
    // The limit of 256 watches leaves room for both deep paths, so it is the depth that refuses
    // the second.
    auto cache = make_cache({16, 256, 1 << 20, 16});
    REQUIRE_CACHING(cache);
    const std::size_t watches = cache->watches();
    // 32 components are remembered, 33 looked up each time without a watch on the way.
    for (const std::size_t dirs : {31u, 32u}) {
        // With 31 directories the path is "deep31", thirty times "/d" and the file: 32 components.
        // The first name differs between the rounds, so the two trees share no directory but the
        // working one.
        std::string dir = "deep" + std::to_string(dirs);
        for (std::size_t i = 1; i < dirs; ++i)
            dir += "/d";
        fs::create_directories(dir);
        const std::string path = dir + "/f.txt";
        write(path, "deep");
        // The news of the tree's making, taken now, drops nothing looked up after it.
        EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()));
        SCOPED_TRACE(path);
        Found found = look_up_now({cache.get(), nullptr}, path);
        ASSERT_TRUE(std::holds_alternative<FoundFile>(found));
        EXPECT_EQ(static_cast<bool>(cache->find(path, take_moment())), dirs == 31u);
    }
    // The 31 new directories and the file; the working directory is already watched for a/b/c.txt.
    EXPECT_EQ(cache->watches(), watches + 31 + 1) << "only the remembered path is watched";
}

// Looks `path` up twice through `cache`, finding nothing: whether the cache then answers it as
// missing. A miss is noted when the kernel's caches know of it; a look at the name teaches them.
bool miss_twice(PathCache& cache, const std::string& path)
{
    struct stat st {};
    (void)::stat(path.c_str(), &st);
    // The first miss is just noted and the second is remembered. Any other result, such as a found
    // file, ends the attempt.
    for (int i = 0; i < 2; ++i) {
        if (!std::holds_alternative<Missing>(look_up_now({&cache, nullptr}, path)))
            return false;
    }
    auto hit = cache.find(path, take_moment());
    // An answer from the cache may also be a file, so its kind is checked and not just its
    // presence.
    return hit && std::holds_alternative<CachedMissing>(*hit);
}

TEST_F(PathCacheTest, EveryWayAMissingNameAppearsDropsIt)
{
    struct Case {
        const char* path;
        const char* change;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a/b/x.txt", "created", [] { write("a/b/x.txt", "x"); }},
        {"a/b/x.txt", "renamed into place",
         [] {
             write("new", "x");
             fs::rename("new", "a/b/x.txt");
         }},
        {"a/b/x.txt", "linked", [] { fs::create_hard_link("a/b/c.txt", "a/b/x.txt"); }},
        {"a/b/x.txt", "made a symbolic link", [] { fs::create_symlink("c.txt", "a/b/x.txt"); }},
        {"a/b/x.txt", "made a directory", [] { fs::create_directory("a/b/x.txt"); }},
        {"a/y/x.txt", "missing directory made", [] { fs::create_directory("a/y"); }},
        {"a/b/x.txt", "parent replaced",
         [] {
             fs::create_directory("new");
             write("new/x.txt", "x");
             fs::rename("a/b", "old");
             fs::rename("new", "a/b");
         }},
        {"a/b/x.txt", "ancestor replaced by a link",
         [] {
             fs::create_directories("elsewhere/b");
             write("elsewhere/b/x.txt", "x");
             fs::rename("a", "real");
             fs::create_directory_symlink("elsewhere", "a");
         }},
        {"a/b/x.txt", "parent made unreadable", [] { fs::permissions("a/b", fs::perms::none); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        make_fresh_tree();
        auto cache = make_cache();
        REQUIRE_CACHING(cache);
        // A watch the kernel refuses for a moment (other processes that watch much run beside the
        // tests) leaves a name unremembered, as it must: a fresh cache tries again.
        bool is_remembered = miss_twice(*cache, c.path);
        // Three tries in all, the one above and two here. A name still not remembered after that
        // fails the test rather than skipping it.
        for (int attempt = 1; !is_remembered && attempt < 3; ++attempt) {
            cache = make_cache();
            is_remembered = miss_twice(*cache, c.path);
        }
        EXPECT_TRUE(is_remembered);
        c.make();
        EXPECT_FALSE(cache->find(c.path, take_moment()));
        EXPECT_EQ(cache->missing(), 0u);
        // Unlike for the files above, errors are not ignored: each case leaves an `a/b`, if only
        // through the link.
        fs::permissions("a/b", fs::perms::owner_all, fs::perm_options::add);
    }
}

TEST_F(PathCacheTest, OnlyAMissingNameAskedForAgainAndReachedWithoutLinksIsRemembered)
{
    // Room for two missing names, so that the third one below pushes out the first.
    auto cache = make_cache({16, 64, 0, 2});
    REQUIRE_CACHING(cache);
    cache->note_missing("a/b/x");
    EXPECT_FALSE(cache->find("a/b/x", take_moment())) << "a single miss costs nothing";
    fs::create_directory_symlink("a/b", "dirlink");
    fs::create_symlink("nowhere", "a/dangling");
    // In turn: a way through a link, a link that leads nowhere, a file used as a directory, two
    // spellings with an empty step, and a file that exists.
    for (const std::string path :
         {"dirlink/x", "a/dangling", "a/b/c.txt/x", "a/./x", "a//x", "a/b/c.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(miss_twice(*cache, path));
    }
    EXPECT_TRUE(miss_twice(*cache, "a/b/x"));
    write("a/b/beside", "");
    fs::create_directory("a/beside");
    EXPECT_TRUE(cache->find("a/b/x", take_moment())) << "changes beside the way keep the miss";
    EXPECT_TRUE(miss_twice(*cache, "nothing"));
    EXPECT_TRUE(miss_twice(*cache, "a/nothing"));
    // Remembered in the order a/b/x, nothing, a/nothing: the third takes the place of a/b/x, and
    // the two others stay.
    EXPECT_EQ(cache->missing(), 2u) << "the oldest made room";
    EXPECT_FALSE(cache->find("a/b/x", take_moment()));
    EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()))
        << "missing names make room among themselves";
}

TEST_F(PathCacheTest, BoundsAreKeptAndAFullCacheStillAnswers)
{
    // Three watches for a/b/c.txt's directories and one for the file: a limit of three refuses.
    auto tight = make_cache({16, 3, 0, 0});
    ASSERT_TRUE(tight);
    EXPECT_FALSE(look_up(*tight, "a/b/c.txt"));
    // The watches set before the limit was reached are given back, so a refused path uses up
    // nothing.
    EXPECT_EQ(tight->watches(), 0u);

    auto small = make_cache({2, 64, 0, 0});
    REQUIRE_CACHING(small);
    write("a/one", "1");
    write("a/two", "2");
    // Their creation is news to the cache, which drops what it touches when it looks next.
    EXPECT_TRUE(small->find("a/b/c.txt", take_moment()));
    // With room for two files, a/one fits beside a/b/c.txt and a/two then pushes a/b/c.txt out.
    ASSERT_TRUE(look_up(*small, "a/one"));
    ASSERT_TRUE(look_up(*small, "a/two"));
    EXPECT_EQ(small->files(), 2u);
    EXPECT_FALSE(small->find("a/b/c.txt", take_moment())) << "the oldest made room";
    EXPECT_TRUE(small->find("a/two", take_moment()));
}

TEST_F(PathCacheTest, AnOverflowingQueueDropsEverything)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    const long queued = max_queued_events();
    // Filling a very long queue would take too long, so such a kernel is passed over.
    if (queued > 200000)
        GTEST_SKIP() << "the kernel queues " << queued << " events";
    overflow_event_queue(queued);
    // Once the queue is full the kernel discards further events and leaves a mark that some were
    // lost. The cache cannot tell which files those concerned, so it has to forget them all,
    // whether they changed or not.
    write("a/b/c.txt", "second");
    EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
    EXPECT_EQ(cache->files(), 0u);
}

TEST_F(PathCacheTest, AMountOverThePathDropsEverything)
{
    // The namespace is entered before the cache looks at its mount table.
    in_own_mount_namespace([] {
        auto cache = make_cache();
        REQUIRE_CACHING(cache);
        // A mount over a watched directory raises no event there and changes none of the files,
        // yet the path now leads into an empty file system. Watches alone would go on answering
        // with the hidden file.
        ASSERT_EQ(::mount("none", "a", "tmpfs", 0, nullptr), 0);
        EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
    });
}

} // namespace
