#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Bytes written by a thread of their own: a destination that stops taking them (a terminal on
// Ctrl-S, a FIFO nobody reads, a full disk) holds up that thread alone, never the thread that
// hands them over. Bytes handed over are written in order, each once: everything queued while a
// write is under way leaves in the next one.
class WriteQueue {
public:
    // Called on the writing thread with everything queued since its last call.
    using WriteBatch = std::function<void(std::string_view)>;

    // Starts the writing thread (detached: it may be stuck in a write when the process ends),
    // named `name` (15 bytes at most) where `top -H` and /proc show threads.
    WriteQueue(const char* name, WriteBatch write_batch);
    WriteQueue(WriteQueue&&) noexcept = default;
    WriteQueue& operator=(WriteQueue&&) noexcept = default;
    // Lets the thread end once it has written what it was given.
    ~WriteQueue();

    // Queues `bytes` (taken, left empty) behind what waits already. Never waits for the write.
    void write(std::string& bytes) const;

    // The bytes queued and not yet taken up by the thread; the write under way holds at most as
    // many as were queued when the thread took them.
    std::size_t queued() const;

    // Waits until everything queued so far has been written (or failed), for `limit` at most;
    // false when the time ran out first.
    bool drain(std::chrono::steady_clock::duration limit) const;

private:
    struct State;
    // Shared with the writing thread.
    std::shared_ptr<State> state_;
};
