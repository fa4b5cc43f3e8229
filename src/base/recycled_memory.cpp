#include "base/recycled_memory.hpp"

#include <array>
#include <bit>
#include <cstdlib>

// A kept block is poisoned for AddressSanitizer while it waits on a list, and a block taken past
// the size asked for, so that a use after it was given back, or past its end, is caught as the
// allocator's own are (no-ops without it).
#if defined(__SANITIZE_ADDRESS__)
#define TANDREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDREL_ASAN 1
#endif
#endif
#if defined(TANDREL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

void poison_kept([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size)
{
#if defined(TANDREL_ASAN)
    ASAN_POISON_MEMORY_REGION(block, size);
#endif
}

void unpoison_kept([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size)
{
#if defined(TANDREL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
}

// Blocks are kept in sizes of powers of two from SMALLEST to LARGEST: a request's field, its head,
// its read buffer and the buffer of a small file's body. Larger ones are rare, and the allocator
// serves them as before.
constexpr std::size_t SMALLEST_SHIFT = 6;
constexpr std::size_t LARGEST_SHIFT = 16;
constexpr std::size_t CLASSES = LARGEST_SHIFT - SMALLEST_SHIFT + 1;
// The bytes each size keeps per thread, two blocks of the largest: enough for the requests a
// worker has under way at once, little beside the memory of its connections.
constexpr std::size_t KEPT_BYTES = 128 * 1024;
static_assert(KEPT_BYTES >> LARGEST_SHIFT >= 2, "every size keeps at least two blocks");

struct FreeBlock {
    FreeBlock* next;
};

constexpr std::size_t class_of(std::size_t size)
{
    if (size <= (std::size_t{1} << SMALLEST_SHIFT))
        return 0;
    return static_cast<std::size_t>(std::bit_width(size - 1)) - SMALLEST_SHIFT;
}

constexpr std::size_t block_size(std::size_t size_class)
{
    return std::size_t{1} << (size_class + SMALLEST_SHIFT);
}

constexpr std::size_t most_kept(std::size_t size_class)
{
    return KEPT_BYTES / block_size(size_class);
}

// A thread's lists. Plain data, so that reaching them costs no check of whether they are made yet;
// they are emptied when the thread ends, after which what it gives back goes to the allocator.
struct ThreadBlocks {
    std::array<FreeBlock*, CLASSES> heads;
    std::array<std::size_t, CLASSES> counts;
    bool is_open;
    bool is_closed;
};

constinit thread_local ThreadBlocks thread_blocks{};

struct ThreadBlocksRelease {
    ThreadBlocksRelease() = default;
    ThreadBlocksRelease(const ThreadBlocksRelease&) = delete;
    ThreadBlocksRelease& operator=(const ThreadBlocksRelease&) = delete;
    ~ThreadBlocksRelease()
    {
        for (std::size_t size_class = 0; size_class < CLASSES; ++size_class) {
            FreeBlock*& head = thread_blocks.heads[size_class];
            while (head) {
                unpoison_kept(head, block_size(size_class));
                FreeBlock* next = head->next;
                std::free(head);
                head = next;
            }
        }
        thread_blocks.counts = {};
        thread_blocks.is_closed = true;
    }
};

void* take_kept(std::size_t size_class)
{
    FreeBlock* head = thread_blocks.heads[size_class];
    if (head == nullptr)
        return nullptr;
    unpoison_kept(head, block_size(size_class));
    thread_blocks.heads[size_class] = head->next;
    --thread_blocks.counts[size_class];
    return head;
}

bool keep(void* block, std::size_t size_class)
{
    if (!thread_blocks.is_open) {
        if (thread_blocks.is_closed)
            return false;
        // Made on the thread's first keep, so that its end empties the lists.
        static thread_local ThreadBlocksRelease release;
        (void)release;
        thread_blocks.is_open = true;
    }
    if (thread_blocks.counts[size_class] == most_kept(size_class))
        return false;
    thread_blocks.heads[size_class] = ::new (block) FreeBlock{thread_blocks.heads[size_class]};
    poison_kept(block, block_size(size_class));
    ++thread_blocks.counts[size_class];
    return true;
}

} // namespace

void* take_recycled(std::size_t size)
{
    const std::size_t size_class = class_of(size);
    if (size_class >= CLASSES) {
        if (void* block = std::malloc(size))
            return block;
        throw std::bad_alloc();
    }
    void* block = take_kept(size_class);
    if (block == nullptr)
        block = std::malloc(block_size(size_class));
    if (block == nullptr)
        throw std::bad_alloc();
    // What lies past the size asked for is not the caller's either.
    poison_kept(static_cast<char*>(block) + size, block_size(size_class) - size);
    return block;
}

void give_recycled(void* block, std::size_t size) noexcept
{
    if (block == nullptr)
        return;
    const std::size_t size_class = class_of(size);
    if (size_class < CLASSES)
        unpoison_kept(block, block_size(size_class));
    if (size_class >= CLASSES || !keep(block, size_class))
        std::free(block);
}
