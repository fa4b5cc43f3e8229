/*
 * Passes bytes from callers to one detached thread through a string guarded by a mutex. Callers
 * append and wake the thread, which swaps the whole string out and writes it with the mutex
 * released. Both sides hold the state by shared_ptr, so it outlives the queue object until the
 * thread returns.
 */
#include "logger/write_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

struct WriteQueue::State {
    explicit State(WriteBatch write) : write_batch(std::move(write)) {}

    void run()
    {
        std::string writing;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || is_stopping; });
            // Empty here means stopping: bytes still queued at shutdown are written first.
            if (queue.empty())
                return;
            // The cleared buffer becomes the queue, so its capacity is reused.
            writing.swap(queue);
            queued.store(0, std::memory_order_relaxed);
            is_writing = true;
            lock.unlock();
            write_batch(writing);
            writing.clear();
            lock.lock();
            is_writing = false;
            if (queue.empty())
                drained.notify_all();
        }
    }

    const WriteBatch write_batch;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::string queue;
    std::atomic<std::size_t> queued{0};
    bool is_writing = false;
    bool is_stopping = false;
};

WriteQueue::WriteQueue(const char* name, WriteBatch write_batch)
    : state_(std::make_shared<State>(std::move(write_batch)))
{
    // `name` is captured as a pointer and read on the new thread, so it must outlive this
    // constructor.
    std::thread([name, state = state_] {
        (void)::pthread_setname_np(::pthread_self(), name);
        state->run();
    }).detach();
}

WriteQueue::~WriteQueue()
{
    // Moved from: the state belongs to another queue now.
    if (!state_)
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->is_stopping = true;
    }
    state_->wake.notify_one();
}

void WriteQueue::write(std::string& bytes) const
{
    if (bytes.empty())
        return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty())
            state_->queue.swap(bytes);
        else
            state_->queue += bytes;
        state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
    }
    bytes.clear();
    state_->wake.notify_one();
}

std::size_t WriteQueue::queued() const
{
    return state_->queued.load(std::memory_order_relaxed);
}

bool WriteQueue::drain(std::chrono::steady_clock::duration limit) const
{
    std::unique_lock lock(state_->mutex);
    // An empty queue is not enough, as the batch taken from it may still be being written.
    return state_->drained.wait_for(lock, limit,
                                    [&] { return state_->queue.empty() && !state_->is_writing; });
}
