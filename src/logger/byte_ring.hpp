#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

// A bounded queue of records of any length, with one thread that writes and one that reads,
// neither of which ever waits for the other. A record is written in place, where the reader
// reads it: a message costs the writer no allocation, and the ring is all the memory it takes.
// The reader takes records one by one and frees their room in one go, once it is done with all
// of them, so that what it took stays readable in place until then.
class ByteRing {
    static constexpr std::size_t CACHE_LINE = 64;
    // Each record starts with its length, on a boundary that its first field can be read at.
    static constexpr std::size_t ALIGN = 8;
    static constexpr std::size_t HEAD = 8;
    // In place of a length: the records go on at the start of the ring.
    static constexpr std::uint32_t WRAP = UINT32_MAX;

public:
    // `capacity` is rounded up to a power of two. The memory is left as it comes: the kernel
    // gives a page of it only once a record reaches it.
    explicit ByteRing(std::size_t capacity)
        : capacity_(std::bit_ceil(std::max(capacity, 2 * HEAD))),
          bytes_(std::make_unique_for_overwrite<std::byte[]>(capacity_))
    {
    }

    // On the writing thread: room for a record of `size` bytes, to be filled and then published
    // with commit(); null when it would leave fewer than `keep_free` bytes of the ring free.
    std::byte* reserve(std::size_t size, std::size_t keep_free)
    {
        const std::size_t need = round_up(HEAD + size);
        std::uint64_t at = written_.load(std::memory_order_relaxed);
        const std::size_t to_end = capacity_ - offset(at);
        const std::size_t room = need <= to_end ? need : to_end + need;
        if (need > capacity_ || !has_room(at, room + keep_free))
            return nullptr;
        if (need > to_end) {
            put_length(at, WRAP);
            at += to_end;
        }
        put_length(at, static_cast<std::uint32_t>(size));
        reserved_end_ = at + need;
        return bytes_.get() + offset(at) + HEAD;
    }

    // On the writing thread: makes the record reserve() gave readable.
    void commit() { written_.store(reserved_end_, std::memory_order_release); }

    // On the reading thread: the oldest record not yet taken, or an empty span when there is none.
    std::span<const std::byte> front()
    {
        for (;;) {
            if (taken_ == seen_written_) {
                seen_written_ = written_.load(std::memory_order_acquire);
                if (taken_ == seen_written_)
                    return {};
            }
            std::uint32_t length = 0;
            std::memcpy(&length, bytes_.get() + offset(taken_), sizeof length);
            if (length == WRAP) {
                taken_ += capacity_ - offset(taken_);
                continue;
            }
            return {bytes_.get() + offset(taken_) + HEAD, length};
        }
    }

    // On the reading thread, after front() gave a record: moves past it. Its bytes stay in place
    // until release().
    void take()
    {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes_.get() + offset(taken_), sizeof length);
        taken_ += round_up(HEAD + length);
    }

    // On the reading thread: gives the room of every record taken back to the writer.
    void release() { released_.store(taken_, std::memory_order_release); }

    // Where the writer and the reader stand, as counts of bytes since the start; on any thread.
    // Once `released()` has reached a `written()` read earlier, every record written by then has
    // been read.
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    std::uint64_t released() const { return released_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t round_up(std::size_t n) { return (n + ALIGN - 1) & ~(ALIGN - 1); }
    std::size_t offset(std::uint64_t at) const
    {
        return static_cast<std::size_t>(at) & (capacity_ - 1);
    }

    void put_length(std::uint64_t at, std::uint32_t length)
    {
        std::memcpy(bytes_.get() + offset(at), &length, sizeof length);
    }

    // On the writing thread. The reader's position is read again only when the last one read
    // leaves too little room.
    bool has_room(std::uint64_t at, std::size_t room)
    {
        if (capacity_ - (at - seen_released_) >= room)
            return true;
        seen_released_ = released_.load(std::memory_order_acquire);
        return capacity_ - (at - seen_released_) >= room;
    }

    const std::size_t capacity_;
    const std::unique_ptr<std::byte[]> bytes_;
    // The writer's, each on a line apart from the reader's.
    alignas(CACHE_LINE) std::atomic<std::uint64_t> written_{0};
    std::uint64_t seen_released_ = 0;
    std::uint64_t reserved_end_ = 0;
    // The reader's.
    alignas(CACHE_LINE) std::atomic<std::uint64_t> released_{0};
    std::uint64_t taken_ = 0;
    std::uint64_t seen_written_ = 0;
};
