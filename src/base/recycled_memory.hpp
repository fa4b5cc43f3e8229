#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// Memory a thread takes and gives back again and again (the heads, buffers and fields of each
// request), kept on lists of the thread's own so that a steady stream of answers makes no call to
// the allocator: nothing is locked and no other thread's memory is touched. A block given back on
// another thread than it was taken on joins that thread's lists; each list keeps a bounded number
// of bytes, and what is given back beyond that, or is larger than the largest size kept, goes back
// to the allocator.

// At least `size` bytes, aligned as the allocator aligns. Throws std::bad_alloc, as new does.
void* take_recycled(std::size_t size);

// Gives back what take_recycled(size) gave, with the same size.
void give_recycled(void* block, std::size_t size) noexcept;

// An allocator over the thread's recycled memory, for containers whose memory is made and dropped
// with each request. It holds no state: any two compare equal.
template <class T> struct RecyclingAllocator {
    using value_type = T;

    RecyclingAllocator() = default;
    template <class U> RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                      "recycled memory is aligned as new aligns");
        return static_cast<T*>(take_recycled(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { give_recycled(p, n * sizeof(T)); }

    template <class U> bool operator==(const RecyclingAllocator<U>&) const noexcept { return true; }
};

// Destroys and gives back an object made by make_recycled.
struct RecycledDelete {
    template <class T> void operator()(T* object) const noexcept
    {
        object->~T();
        give_recycled(object, sizeof(T));
    }
};

template <class T> using RecycledPtr = std::unique_ptr<T, RecycledDelete>;

// Bytes in recycled memory, given back with the size they were taken with.
class RecycledBytesDelete {
public:
    RecycledBytesDelete() = default;
    explicit RecycledBytesDelete(std::size_t size) : size_(size) {}
    void operator()(char* bytes) const noexcept { give_recycled(bytes, size_); }

private:
    std::size_t size_ = 0;
};

using RecycledBytes = std::unique_ptr<char[], RecycledBytesDelete>;

inline RecycledBytes take_recycled_bytes(std::size_t size)
{
    return RecycledBytes(static_cast<char*>(take_recycled(size)), RecycledBytesDelete(size));
}

// A T in recycled memory: for the state of a request too large for a coroutine frame that the
// event loop's own frame memory would keep.
template <class T, class... Args> RecycledPtr<T> make_recycled(Args&&... args)
{
    void* block = take_recycled(sizeof(T));
    try {
        return RecycledPtr<T>(::new (block) T(std::forward<Args>(args)...));
    } catch (...) {
        give_recycled(block, sizeof(T));
        throw;
    }
}
