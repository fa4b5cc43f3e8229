#include "base/recycled_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case runs on a thread of its own, whose lists start empty and are emptied when it ends.
template <class F> void on_fresh_thread(F f)
{
    std::thread(f).join();
}

// Whether the allocator holds `block` as free: it would then hand it out for a request of its size,
// as glibc's per-thread cache does at once with what was freed last.
bool allocator_has_free(void* block, std::size_t size)
{
    void* probe = std::malloc(size);
    std::free(probe);
    return probe == block;
}

} // namespace

TEST(RecycledMemory, TakesABlockGivenBackForASizeOfItsClass)
{
    on_fresh_thread([] {
        void* block = take_recycled(100);
        std::memset(block, 1, 100);
        give_recycled(block, 100);
        EXPECT_FALSE(allocator_has_free(block, 128));
        void* other_class = take_recycled(300);
        EXPECT_NE(other_class, block);
        void* again = take_recycled(65);
        EXPECT_EQ(again, block);
        std::memset(again, 2, 65);
        give_recycled(again, 65);
        give_recycled(other_class, 300);
    });
}

TEST(RecycledMemory, ABlockGivenBackOnAnotherThreadJoinsItsLists)
{
    on_fresh_thread([] {
        void* block = take_recycled(200);
        std::latch given(1);
        std::latch looked(1);
        std::thread giver([&] {
            give_recycled(block, 200);
            EXPECT_FALSE(allocator_has_free(block, 256));
            given.count_down();
            looked.wait();
            void* again = take_recycled(200);
            EXPECT_EQ(again, block);
            give_recycled(again, 200);
        });
        given.wait();
        void* takers_own = take_recycled(200);
        EXPECT_NE(takers_own, block);
        give_recycled(takers_own, 200);
        looked.count_down();
        giver.join();
    });
}

TEST(RecycledMemory, KeepsABoundedNumberOfBlocksAndFreesTheRest)
{
    on_fresh_thread([] {
        // Far more bytes than a list keeps: the first given back are kept, the rest freed.
        constexpr std::size_t BLOCKS = 64;
        constexpr std::size_t SIZE = 64 * 1024;
        std::vector<void*> given;
        for (std::size_t i = 0; i < BLOCKS; ++i)
            given.push_back(take_recycled(SIZE));
        for (void* block : given)
            give_recycled(block, SIZE);
        std::vector<void*> taken;
        for (std::size_t i = 0; i < BLOCKS; ++i)
            taken.push_back(take_recycled(SIZE));

        // The kept ones come back last first; the allocator may hand the freed ones out again
        // only after them.
        const auto first = std::find(taken.begin(), taken.end(), given.front());
        ASSERT_NE(first, taken.end());
        const auto kept = static_cast<std::size_t>(first - taken.begin()) + 1;
        EXPECT_LT(kept, BLOCKS);
        for (std::size_t i = 0; i < kept; ++i)
            EXPECT_EQ(taken[i], given[kept - 1 - i]) << i;
        for (void* block : taken)
            give_recycled(block, SIZE);
    });
}

TEST(RecycledMemory, EverySizeIsUsableWholeAndGivenBack)
{
    on_fresh_thread([] {
        for (std::size_t size :
             {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65},
              std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}, std::size_t{1024 * 1024}}) {
            for (int round = 0; round < 2; ++round) {
                auto* block = static_cast<char*>(take_recycled(size));
                ASSERT_NE(block, nullptr) << size;
                std::memset(block, round, size);
                give_recycled(block, size);
            }
        }
    });
}
