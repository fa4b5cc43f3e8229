#include "cache_tree.hpp"
#include "lookup/watch_ledger.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Keeps sets by key, as a cache keeps them with its entries.
class Keeper final : public WatchKeeper {
public:
    void drop(const std::string& key) override { kept.erase(key); }
    void drop_all() override { kept.clear(); }

    std::map<std::string, WatchSet> kept;
};

using WatchLedgerTest = CacheTreeTest;

TEST_F(WatchLedgerTest, ASetGivesBackOnItsOwnThreadWhatNothingKeptCountsOn)
{
    write("a/one", "1");
    auto watch = ChangeWatch::open();
    ASSERT_TRUE(watch);
    Keeper keeper;
    WatchLedger ledger(std::move(watch), 64, keeper);
    auto file = ledger.watch_path("a/b/c.txt", false);
    if (!file)
        GTEST_SKIP() << "the scratch directory's file system reports no reliable events";
    ledger.keep(*file, "a/b/c.txt");
    WatchSet& kept = keeper.kept.emplace("a/b/c.txt", std::move(*file)).first->second;
    ASSERT_EQ(ledger.watches(), 4u);

    // As a read on the pool would, each probe holds a watch that a set dropped meanwhile holds
    // too: it can tell whether that watch was given up under it.
    const std::uint64_t since = ledger.history_end();
    auto probe = ledger.watch_path("a/one", false);
    {
        auto shared = ledger.watch_path("a/b", true);
        auto own = ledger.watch_path("a/one", false);
        ASSERT_TRUE(probe && shared && own);
    }
    EXPECT_FALSE(ledger.changed_since(since, kept)) << "what an entry keeps stays watched";
    EXPECT_TRUE(ledger.changed_since(since, *probe)) << "what nothing keeps is given up";

    const std::uint64_t later = ledger.history_end();
    auto near = ledger.watch_path("a/one", false);
    ASSERT_TRUE(near);
    std::thread([taker = ledger.taker()] {
        WatchSet far = taker.new_set();
        EXPECT_TRUE(taker.watch_path("a/one", false, far));
    }).join();
    EXPECT_FALSE(ledger.changed_since(later, *near)) << "a set dropped on another thread";

    write("a/b/c.txt", "second");
    ledger.catch_up(take_moment());
    EXPECT_TRUE(keeper.kept.empty());
    EXPECT_EQ(ledger.watches(), 0u) << "an entry dropped gives its watches back";
}

} // namespace
