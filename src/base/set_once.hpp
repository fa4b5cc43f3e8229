#pragma once

#include <atomic>
#include <optional>
#include <utility>

// A value written at most once and read lock-free from any thread afterwards: the release store
// that marks it ready publishes the value to every reader that sees it ready.
template <class T> class SetOnce {
public:
    // Returns false, leaving the first value in place, when the cell was already filled.
    bool set(T value)
    {
        int expected = EMPTY;
        if (!state_.compare_exchange_strong(expected, WRITING, std::memory_order_acquire))
            return false;
        value_.emplace(std::move(value));
        state_.store(READY, std::memory_order_release);
        return true;
    }

    // Null until the value has been set.
    const T* get() const
    {
        return state_.load(std::memory_order_acquire) == READY ? &*value_ : nullptr;
    }

private:
    static constexpr int EMPTY = 0;
    static constexpr int WRITING = 1;
    static constexpr int READY = 2;

    std::atomic<int> state_{EMPTY};
    std::optional<T> value_;
};
