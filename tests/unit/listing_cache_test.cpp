#include "cache_tree.hpp"
#include "html/html.hpp"
#include "lookup/listing_cache.hpp"
#include "lookup/look_up.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class ListingCacheTest : public CacheTreeTest {
protected:
    static std::unique_ptr<ListingCache> make_cache(CacheLimits limits = {16, 64, 1 << 20, 16})
    {
        return CacheTreeTest::make_cache<ListingCache>(limits);
    }

    // The same for the listing of a/b.
    void expect_every_change_drops_the_listing();
};

// Looks the directory `key` ("" for the serving directory) up through `cache` as a request
// does: whether it found the listing and remembered it.
bool list(ListingCache& cache, const std::string& key)
{
    Found found = look_up_now({nullptr, &cache}, key.empty() ? "." : key);
    return std::holds_alternative<FoundListing>(found) &&
           cache.find(key, take_moment()).has_value();
}

// Without events for the scratch directory's file system there is nothing to test here: the
// cache rightly remembers nothing there.
#define REQUIRE_CACHING(cache)                                                                     \
    ASSERT_TRUE(cache);                                                                            \
    if (!list(*cache, "a"))                                                                        \
        GTEST_SKIP() << "the scratch directory's file system reports no reliable events";

// Reads the listing of `key` in the cache's own steps, with `between` run after the read and
// before the cache is told, as other requests may run meanwhile: a look-up cannot be held there.
bool list_with_change_between(ListingCache& cache, const std::string& key,
                              const std::function<void()>& between)
{
    auto read = cache.begin_read(key);
    if (!read)
        return false;
    ListingScan scan = read->scan(key);
    between();
    if (!scan.rows || !scan.may_remember)
        return false;
    auto json = std::make_shared<const std::string>(build_rows_json(*scan.rows));
    cache.remember(key, *read, std::move(scan.watched),
                   CachedListing{json, false, digest_rows(*json)});
    return cache.find(key, take_moment()).has_value();
}

void ListingCacheTest::expect_every_change_drops_the_listing()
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
        EXPECT_FALSE(cache->find("a/b", take_moment()));
        EXPECT_EQ(cache->watches(), 0u) << "watches of dropped listings are given up";
        std::error_code ignored;
        fs::permissions("a/b", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

TEST_F(ListingCacheTest, EveryChangeThatAListingShowsDropsIt)
{
    expect_every_change_drops_the_listing();
}

TEST_F(ListingCacheTest, OnTmpfsEveryChangeDropsWhatItTouchesToo)
{
    on_tmpfs([this] { expect_every_change_drops_the_listing(); });
}

TEST_F(ListingCacheTest, AnOverflowingQueueDropsEverything)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    const long queued = max_queued_events();
    if (queued > 200000)
        GTEST_SKIP() << "the kernel queues " << queued << " events";
    // Nor can a listing read meanwhile, whose change was lost behind the overflow.
    auto read = cache->begin_read("a/b");
    ASSERT_TRUE(read);
    ListingScan scan = read->scan("a/b");
    ASSERT_TRUE(scan.may_remember);
    overflow_event_queue(queued);
    write("a/b/c.txt", "second");
    auto json = std::make_shared<const std::string>(build_rows_json(*scan.rows));
    cache->remember("a/b", *read, std::move(scan.watched),
                    CachedListing{json, false, digest_rows(*json)});
    EXPECT_FALSE(cache->find("a/b", take_moment()));
    EXPECT_FALSE(cache->find("a", take_moment()));
    EXPECT_EQ(cache->listings(), 0u);
}

TEST_F(ListingCacheTest, AListingIsNotRememberedWhenItChangedWhileBeingRead)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    // The change is reported while the listing of a/b is on the pool, and taken by a request
    // for another path before the listing comes back.
    EXPECT_FALSE(list_with_change_between(*cache, "a/b", [&] {
        write("a/b/c.txt", "second");
        EXPECT_TRUE(cache->find("a", take_moment()));
    }));
    // A watch the listing shares with another, given up meanwhile because the other was
    // dropped, cannot vouch for the listing either: a/new is beside a/b's way, but it drops the
    // listing of a, which held the watches of the serving directory and of a.
    EXPECT_FALSE(list_with_change_between(*cache, "a/b", [&] {
        write("a/new", "");
        EXPECT_FALSE(cache->find("a", take_moment()));
    }));
    EXPECT_TRUE(list(*cache, "a"));
    EXPECT_TRUE(list(*cache, "a/b")) << "and with nothing changing it is remembered";
    EXPECT_TRUE(cache->find("a", take_moment()));
}

TEST_F(ListingCacheTest, ListingsThatAWatchCannotVouchForAreNotRemembered)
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
    EXPECT_FALSE(cache->begin_read("a/./b"));
}

} // namespace

// The page of `key` that a request for `page_path` with `show_html` is answered with, compressed
// unless `is_plain`.
std::shared_ptr<const std::string> page_of(ListingCache& cache, const std::string& key,
                                           std::string_view page_path, bool show_html = false,
                                           bool is_plain = false)
{
    LookupRules rules;
    rules.show_html = show_html;
    rules.wants_gzip = !is_plain;
    rules.page_path = page_path;
    Found found = look_up_now({nullptr, &cache}, key, rules);
    auto* listing = std::get_if<FoundListing>(&found);
    return listing ? listing->page : nullptr;
}

// The compressed page of a/b that a request for `page_path` with `show_html` is answered with.
std::shared_ptr<const std::string> gzip_page_of(ListingCache& cache, std::string_view page_path,
                                                bool show_html = false)
{
    return page_of(cache, "a/b", page_path, show_html);
}

// What list() leaves remembered of `key`: its rows and the plain page it was answered with.
std::size_t held_by_list(ListingCache& probe, const std::string& key)
{
    return probe.find(key, take_moment())->rows_json->size() +
           page_of(probe, key, "", false, true)->size();
}

TEST_F(ListingCacheTest, ARememberedListingKeepsItsCompressedPageForEachPathAndFlag)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    auto first = gzip_page_of(*cache, "/a/b/");
    ASSERT_TRUE(first);
    ASSERT_TRUE(cache->find("a/b", take_moment()));
    // Made once: the second request is answered with the very bytes the first one was.
    EXPECT_EQ(gzip_page_of(*cache, "/a/b/"), first);
    // Another spelling of the path or the other flag shows another page, compressed anew.
    auto other_path = gzip_page_of(*cache, "/a//b/");
    ASSERT_TRUE(other_path);
    EXPECT_NE(*other_path, *first);
    auto other_flag = gzip_page_of(*cache, "/a//b/", true);
    ASSERT_TRUE(other_flag);
    EXPECT_NE(*other_flag, *other_path);
    EXPECT_EQ(gzip_page_of(*cache, "/a//b/", true), other_flag);
    EXPECT_EQ(gzip_page_of(*cache, "/a//b/"), other_path);
    // A change makes the page anew from the new rows.
    write("a/b/new.txt", "");
    auto changed = gzip_page_of(*cache, "/a//b/");
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, *other_path);
}

TEST_F(ListingCacheTest, ARememberedListingKeepsItsPlainPageBesideTheCompressedOne)
{
    auto cache = make_cache();
    REQUIRE_CACHING(cache);
    auto plain = page_of(*cache, "a/b", "/a/b/", false, true);
    ASSERT_TRUE(plain);
    auto compressed = gzip_page_of(*cache, "/a/b/");
    ASSERT_TRUE(compressed);
    EXPECT_NE(*plain, *compressed);
    EXPECT_EQ(page_of(*cache, "a/b", "/a/b/", false, true), plain);
    EXPECT_EQ(gzip_page_of(*cache, "/a/b/"), compressed);
    EXPECT_EQ(*plain,
              build_listing_page("/a/b/", *cache->find("a/b", take_moment())->rows_json, false));
}

TEST_F(ListingCacheTest, CompressedPagesCountAgainstTheBoundOnListings)
{
    auto probe = make_cache();
    REQUIRE_CACHING(probe);
    ASSERT_TRUE(list(*probe, "a/b"));
    const std::size_t rows_ab = probe->find("a/b", take_moment())->rows_json->size();
    const std::size_t page_ab = gzip_page_of(*probe, "/a/b/")->size() + std::string("/a/b/").size();
    const std::size_t held_a = held_by_list(*probe, "a");
    const std::size_t held_ab = held_by_list(*probe, "a/b");

    // Room for both listings as listed, and for a/b with its compressed page beside them: the
    // page makes room by dropping the older listing.
    auto cache = make_cache({16, 64, held_a + held_ab + page_ab - 1, 16});
    ASSERT_TRUE(list(*cache, "a"));
    ASSERT_TRUE(list(*cache, "a/b"));
    ASSERT_EQ(cache->listings(), 2u);
    auto page = gzip_page_of(*cache, "/a/b/");
    ASSERT_TRUE(page);
    EXPECT_FALSE(cache->find("a", take_moment()));
    EXPECT_EQ(gzip_page_of(*cache, "/a/b/"), page);

    // Room for the rows alone: they stay, and the page is made for each request.
    auto small = make_cache({16, 64, rows_ab + page_ab - 1, 16});
    auto first = gzip_page_of(*small, "/a/b/");
    ASSERT_TRUE(first);
    ASSERT_TRUE(small->find("a/b", take_moment()));
    auto second = gzip_page_of(*small, "/a/b/");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(small->find("a/b", take_moment()));
}
