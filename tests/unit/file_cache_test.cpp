#include "base/local_mounts.hpp"
#include "html/html.hpp"
#include "lookup/file_cache.hpp"
#include "lookup/look_up.hpp"
#include "mount_namespace.hpp"
#include "scratch_dir.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What a look-up through `caches` finds for `path`, run to its end here.
Found look_up_now(LookupCaches caches, const std::string& path)
{
    net::io_context ioc;
    auto guard = net::make_work_guard(ioc);
    std::optional<Found> found;
    net::co_spawn(ioc, look_up(caches, path, LookupRules{}, take_moment()),
                  [&](std::exception_ptr e, Found outcome) {
                      if (e)
                          std::rethrow_exception(e);
                      found = std::move(outcome);
                      guard.reset();
                  });
    ioc.run();
    return std::move(found).value();
}

// A cache over a scratch tree that is the working directory, as the serving directory is.
class FileCacheTest : public ScratchDirTest {
protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        previous_ = fs::current_path();
        fs::current_path(root_);
        // A worker answers from the kernel's memory only on mounts it knows to be local, which
        // the first request that meets one has decided on the pool.
        learn_mount(".");
        make_fresh_tree();
    }

    // The working directory emptied, then a/b/c.txt in it.
    static void make_fresh_tree()
    {
        for (const auto& entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        fs::create_directories("a/b");
        write("a/b/c.txt", "first");
    }

    void TearDown() override
    {
        fs::current_path(previous_);
        ScratchDirTest::TearDown();
    }

    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // Looks the file `path` up through `cache` as a request does: whether it found the file and
    // remembered it.
    static bool look_up(FileCache& cache, const std::string& path)
    {
        Found found = look_up_now({&cache, nullptr}, path);
        return std::holds_alternative<FoundFile>(found) && cache.find(path, take_moment());
    }

    static std::unique_ptr<FileCache> make_cache(FileCache::Limits limits = {16, 64, 1 << 20, 16})
    {
        auto watch = ChangeWatch::open();
        if (!watch)
            return nullptr;
        return std::make_unique<FileCache>(std::move(watch), limits);
    }

    // Each change on the path of a remembered file, made to a fresh tree in the working
    // directory.
    void expect_every_change_drops_the_file();
    // The same for the listing of a/b.
    void expect_every_change_drops_the_listing();

    fs::path previous_;
};

// Without events for the scratch directory's file system there is nothing to test here: the
// cache rightly remembers nothing there.
#define REQUIRE_CACHING(cache)                                                                     \
    ASSERT_TRUE(cache);                                                                            \
    if (!look_up(*cache, "a/b/c.txt") || !cache->find("a/b/c.txt", take_moment()))                 \
        GTEST_SKIP() << "the scratch directory's file system reports no reliable events";

void FileCacheTest::expect_every_change_drops_the_file()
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
             fs::rename("a", "real");
             fs::create_directory_symlink("real", "a");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        make_fresh_tree();
        auto cache = make_cache();
        REQUIRE_CACHING(cache);
        c.make();
        EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
        EXPECT_EQ(cache->files(), 0u);
        EXPECT_EQ(cache->watches(), 0u) << "watches of dropped files are given up";
        std::error_code ignored;
        for (const char* dir : {"a", "a/b", "real", "real/b"})
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

TEST_F(FileCacheTest, EveryChangeOnThePathDropsTheFile)
{
    expect_every_change_drops_the_file();
}

TEST_F(FileCacheTest, OnTmpfsEveryChangeDropsWhatItTouchesToo)
{
    in_own_mount_namespace([this] {
        fs::current_path(previous_);
        ASSERT_EQ(::mount("none", root_.c_str(), "tmpfs", 0, nullptr), 0);
        fs::current_path(root_);
        learn_mount(".");
        expect_every_change_drops_the_file();
        expect_every_change_drops_the_listing();
    });
}

TEST_F(FileCacheTest, ChangesBesideThePathKeepTheFile)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    write("a/sibling.txt", "x");
    write("a/b/sibling.txt", "y");
    fs::create_directory("z");
    EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()));
}

TEST_F(FileCacheTest, AFileNotFoundForTwoTicksIsClosedWithItsWatches)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    cache->close_unused();
    EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()));
    cache->close_unused();
    EXPECT_EQ(cache->files(), 1u);
    cache->close_unused();
    EXPECT_EQ(cache->files(), 0u);
    EXPECT_EQ(cache->watches(), 0u);
    EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
}

TEST_F(FileCacheTest, PathsThatAWatchCannotVouchForAreNotRemembered)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    fs::create_symlink("b/c.txt", "a/link.txt");
    fs::create_directory_symlink("a/b", "dirlink");
    for (const std::string path : {"a/link.txt", "dirlink/c.txt", "a/./b/c.txt", "a//b/c.txt"}) {
        SCOPED_TRACE(path);
        look_up(*cache, path);
        EXPECT_FALSE(cache->find(path, take_moment()));
    }
    EXPECT_EQ(cache->files(), 1u);
}

TEST_F(FileCacheTest, ADeepPathIsAnsweredButNotWatched)
{
    auto cache = make_cache({16, 256, 1 << 20, 16});
    REQUIRE_CACHING(cache);
    const std::size_t watches = cache->watches();
    // 32 components are remembered, 33 looked up each time without a watch on the way.
    for (const std::size_t dirs : {31u, 32u}) {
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
    EXPECT_EQ(cache->watches(), watches + 31 + 1) << "only the remembered path is watched";
}

// Looks `path` up twice through `cache`, finding nothing: whether the cache then answers it as
// missing. A miss is noted when the kernel's caches know of it; a look at the name teaches them.
bool miss_twice(FileCache& cache, const std::string& path)
{
    struct stat st {};
    (void)::stat(path.c_str(), &st);
    for (int i = 0; i < 2; ++i) {
        if (!std::holds_alternative<Missing>(look_up_now({&cache, nullptr}, path)))
            return false;
    }
    auto hit = cache.find(path, take_moment());
    return hit && std::holds_alternative<CachedMissing>(*hit);
}

TEST_F(FileCacheTest, EveryWayAMissingNameAppearsDropsIt)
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
        EXPECT_TRUE(miss_twice(*cache, c.path));
        c.make();
        EXPECT_FALSE(cache->find(c.path, take_moment()));
        EXPECT_EQ(cache->missing(), 0u);
        fs::permissions("a/b", fs::perms::owner_all, fs::perm_options::add);
    }
}

TEST_F(FileCacheTest, OnlyAMissingNameAskedForAgainAndReachedWithoutLinksIsRemembered)
{
    auto cache = make_cache({16, 64, 0, 2});
    REQUIRE_CACHING(cache);
    cache->note_missing("a/b/x");
    EXPECT_FALSE(cache->find("a/b/x", take_moment())) << "a single miss costs nothing";
    fs::create_directory_symlink("a/b", "dirlink");
    fs::create_symlink("nowhere", "a/dangling");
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
    EXPECT_EQ(cache->missing(), 2u) << "the oldest made room";
    EXPECT_FALSE(cache->find("a/b/x", take_moment()));
    EXPECT_TRUE(cache->find("a/b/c.txt", take_moment()))
        << "missing names make room among themselves";
}

TEST_F(FileCacheTest, BoundsAreKeptAndAFullCacheStillAnswers)
{
    // Three watches for a/b/c.txt's directories and one for the file: a limit of three refuses.
    auto tight = make_cache({16, 3, 0, 0});
    ASSERT_TRUE(tight);
    EXPECT_FALSE(look_up(*tight, "a/b/c.txt"));
    EXPECT_EQ(tight->watches(), 0u);

    auto small = make_cache({2, 64, 0, 0});
    REQUIRE_CACHING(small);
    write("a/one", "1");
    write("a/two", "2");
    // Their creation is news to the cache, which drops what it touches when it looks next.
    EXPECT_TRUE(small->find("a/b/c.txt", take_moment()));
    ASSERT_TRUE(look_up(*small, "a/one"));
    ASSERT_TRUE(look_up(*small, "a/two"));
    EXPECT_EQ(small->files(), 2u);
    EXPECT_FALSE(small->find("a/b/c.txt", take_moment())) << "the oldest made room";
    EXPECT_TRUE(small->find("a/two", take_moment()));
}

TEST_F(FileCacheTest, AnOverflowingQueueDropsEverything)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    // More events than the kernel queues, none of them on the file's path.
    long queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued > 200000)
        GTEST_SKIP() << "the kernel queues " << queued << " events";
    // Nor can a listing read meanwhile, whose change was lost behind the overflow.
    auto listings = make_cache();
    auto watch = listings->watch_listing("a/b");
    ASSERT_TRUE(watch);
    ListingScan scan = watch->scan("a/b");
    ASSERT_TRUE(scan.may_remember);
    for (long i = 0; i <= queued; ++i)
        write("f" + std::to_string(i), "");
    write("a/b/c.txt", "second");
    EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
    EXPECT_EQ(cache->files(), 0u);
    auto json = std::make_shared<const std::string>(build_rows_json(*scan.rows));
    listings->remember_listing("a/b", *watch, std::move(scan.watched), CachedListing{json, false});
    EXPECT_FALSE(listings->find_listing("a/b", take_moment()));
}

TEST_F(FileCacheTest, AMountOverThePathDropsEverything)
{
    // The namespace is entered before the cache looks at its mount table.
    in_own_mount_namespace([] {
        auto cache = make_cache();
        REQUIRE_CACHING(cache);
        ASSERT_EQ(::mount("none", "a", "tmpfs", 0, nullptr), 0);
        EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
    });
}

// Looks the directory `key` ("" for the serving directory) up through `cache` as a request
// does: whether it found the listing and remembered it.
bool list(FileCache& cache, const std::string& key)
{
    Found found = look_up_now({nullptr, &cache}, key.empty() ? "." : key);
    return std::holds_alternative<FoundListing>(found) &&
           cache.find_listing(key, take_moment()).has_value();
}

// Reads the listing of `key` in the cache's own steps, with `between` run after the read and
// before the cache is told, as other requests may run meanwhile: a look-up cannot be held there.
bool list_with_change_between(FileCache& cache, const std::string& key,
                              const std::function<void()>& between)
{
    auto watch = cache.watch_listing(key);
    if (!watch)
        return false;
    ListingScan scan = watch->scan(key);
    between();
    if (!scan.rows || !scan.may_remember) {
        cache.forget(scan.watched);
        return false;
    }
    auto json = std::make_shared<const std::string>(build_rows_json(*scan.rows));
    cache.remember_listing(key, *watch, std::move(scan.watched), CachedListing{json, false});
    return cache.find_listing(key, take_moment()).has_value();
}

void FileCacheTest::expect_every_change_drops_the_listing()
{
    struct Case {
        const char* change;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"file added", [] { write("a/b/new", ""); }},
        {"file removed", [] { fs::remove("a/b/c.txt"); }},
        {"file renamed", [] { fs::rename("a/b/c.txt", "a/b/d.txt"); }},
        {"file written", [] { write("a/b/c.txt", "longer"); }},
        {"file written through a link elsewhere",
         [] {
             fs::create_hard_link("a/b/c.txt", "other");
             std::ofstream("other", std::ios::binary | std::ios::app) << "more";
         }},
        {"directory made unreadable", [] { fs::permissions("a/b", fs::perms::none); }},
        {"ancestor renamed", [] { fs::rename("a", "e"); }},
        {"directory replaced",
         [] {
             fs::create_directory("x");
             fs::rename("a/b", "y");
             fs::rename("x", "a/b");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        make_fresh_tree();
        auto cache = make_cache();
        ASSERT_TRUE(cache);
        if (!list(*cache, "a/b"))
            GTEST_SKIP() << "the scratch directory's file system reports no reliable events";
        c.make();
        EXPECT_FALSE(cache->find_listing("a/b", take_moment()));
        EXPECT_EQ(cache->watches(), 0u) << "watches of dropped listings are given up";
        std::error_code ignored;
        fs::permissions("a/b", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

TEST_F(FileCacheTest, EveryChangeThatAListingShowsDropsIt)
{
    expect_every_change_drops_the_listing();
}

TEST_F(FileCacheTest, AListingIsNotRememberedWhenItChangedWhileBeingRead)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    ASSERT_TRUE(list(*cache, "a"));
    // The change is reported while the listing of a/b is on the pool, and taken by a request
    // for another path before the listing comes back.
    EXPECT_FALSE(list_with_change_between(*cache, "a/b", [&] {
        write("a/b/c.txt", "second");
        EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
    }));
    // A watch the listing shares with a file, given up meanwhile because the file was dropped,
    // cannot vouch for the listing either.
    ASSERT_TRUE(look_up(*cache, "a/b/c.txt"));
    EXPECT_FALSE(list_with_change_between(*cache, "a/b", [&] {
        fs::create_hard_link("a/b/c.txt", "elsewhere");
        std::ofstream("elsewhere", std::ios::binary | std::ios::app) << "more";
        EXPECT_FALSE(cache->find("a/b/c.txt", take_moment()));
    }));
    EXPECT_TRUE(list(*cache, "a/b")) << "and with nothing changing it is remembered";
    EXPECT_TRUE(cache->find_listing("a", take_moment()));
}

TEST_F(FileCacheTest, ListingsThatAWatchCannotVouchForAreNotRemembered)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    fs::create_directory_symlink("a", "link");
    for (int i = 0; i < 70; ++i)
        write("a/b/f" + std::to_string(i), "");
    EXPECT_FALSE(list(*cache, "link/b")) << "through a symbolic link";
    EXPECT_FALSE(list(*cache, "a/b")) << "more files than the cache may watch";
    EXPECT_TRUE(list(*cache, "a"));
    EXPECT_TRUE(list(*cache, "")) << "the serving directory";
    EXPECT_EQ(cache->listings(), 2u);
    EXPECT_FALSE(cache->watch_listing("a/./b"));
}

TEST(FileCacheLimits, OpenFilesLeaveMostDescriptorsToConnections)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft;
        std::size_t threads;
        std::size_t files;
        // The threads share the listings' bound; one left no open file has no listing cache.
        std::size_t listing_bytes;
    };
    const Case cases[] = {{800, 2, 50, 4 << 20},       {64, 2, 4, 4 << 20}, {1024, 1, 128, 8 << 20},
                          {1 << 20, 4, 1024, 2 << 20}, {7, 1, 0, 0},        {64, 15, 0, 0}};
    for (const auto& c : cases) {
        if (c.soft > saved.rlim_max)
            continue;
        rlimit limit{c.soft, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        const auto limits = FileCache::default_limits(c.threads);
        EXPECT_EQ(limits.files, c.files) << c.soft;
        EXPECT_EQ(limits.listing_bytes, c.listing_bytes) << c.soft << " " << c.threads;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ReliableEvents, OnlyFileSystemsWhoseChangesAllGoThroughThisKernel)
{
    struct FileSystem {
        const char* name;
        std::uint64_t f_type;
        bool is_reliable;
    };
    const FileSystem cases[] = {
        {"ext4", 0xef53, true},
        {"xfs", 0x58465342, true},
        {"btrfs", 0x9123683e, true},
        {"tmpfs", 0x01021994, true},
        {"overlayfs", 0x794c7630, false},
        {"nfs", 0x6969, false},
        {"cifs", 0xff534d42, false},
        {"fuse", 0x65735546, false},
        {"9p", 0x01021997, false},
        {"ceph", 0x00c36400, false},
        {"nothing", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_reliable_events(c.f_type), c.is_reliable) << c.name;
}

} // namespace
