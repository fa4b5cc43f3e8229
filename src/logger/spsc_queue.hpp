#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

// An unbounded queue with one thread that pushes and one that pops, neither of which ever waits
// for the other: items go into blocks of BLOCK_SIZE, linked as they fill, so that a push
// allocates once a block at most, and a block the popping side is done with goes back to the
// pushing side for its next one. The pushing side's fields and the popping side's stand a cache
// line apart, and queue from queue, so that the two threads write no line in common but the one
// that hands over a block.
template <class Item> class alignas(64) SpscQueue {
    static constexpr std::size_t BLOCK_SIZE = 256;
    static constexpr std::size_t CACHE_LINE = 64;

    // On a line of its own, so that an item of a line's size (a stamped log message) fills one
    // line and its hand-over moves that line alone.
    struct alignas(CACHE_LINE) Block {
        std::array<std::optional<Item>, BLOCK_SIZE> items;
        std::atomic<Block*> next{nullptr};
    };

public:
    SpscQueue() : head_(new Block), tail_(head_) {}
    SpscQueue(const SpscQueue&) = delete;
    SpscQueue& operator=(const SpscQueue&) = delete;
    ~SpscQueue()
    {
        for (Block* b = head_; b != nullptr;) {
            Block* next = b->next.load(std::memory_order_relaxed);
            delete b;
            b = next;
        }
        delete spare_.load(std::memory_order_relaxed);
    }

    // On the pushing thread.
    void push(Item item)
    {
        const std::uint64_t n = pushed_.load(std::memory_order_relaxed);
        const std::size_t at = n % BLOCK_SIZE;
        if (at == 0 && n != 0) {
            Block* next = spare_.exchange(nullptr, std::memory_order_acquire);
            if (next == nullptr)
                next = new Block;
            next->next.store(nullptr, std::memory_order_relaxed);
            tail_->next.store(next, std::memory_order_release);
            tail_ = next;
        }
        tail_->items[at].emplace(std::move(item));
        pushed_.store(n + 1, std::memory_order_release);
    }

    // How many items were ever pushed; on any thread.
    std::uint64_t pushed() const { return pushed_.load(std::memory_order_acquire); }

    // On the popping thread: the oldest item, or null when there is none.
    Item* front()
    {
        if (popped_ == pushed_.load(std::memory_order_acquire))
            return nullptr;
        if (popped_ == head_first_ + BLOCK_SIZE) {
            Block* used = head_;
            head_ = head_->next.load(std::memory_order_acquire);
            head_first_ = popped_;
            Block* none = nullptr;
            if (!spare_.compare_exchange_strong(none, used, std::memory_order_release))
                delete used;
        }
        return &*head_->items[popped_ - head_first_];
    }

    // On the popping thread, after front() gave an item: drops it.
    void pop()
    {
        head_->items[popped_ - head_first_].reset();
        ++popped_;
    }

    // On the popping thread.
    bool is_empty() const { return popped_ == pushed_.load(std::memory_order_acquire); }

private:
    // The popping side's: blocks from `head_` on hold what was pushed and not yet popped.
    Block* head_;
    std::uint64_t popped_ = 0;
    // The number of the first item in `head_`.
    std::uint64_t head_first_ = 0;
    // A block the popping side is done with, for the pushing side's next.
    std::atomic<Block*> spare_{nullptr};
    // The pushing side's.
    alignas(CACHE_LINE) Block* tail_;
    std::atomic<std::uint64_t> pushed_{0};
};
