#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Unbounded multi-producer single-consumer queue. The mutex gives all sends one total order.
// Waking a thread costs far more than queueing, so a send wakes the receiver only when it is
// asleep, and the receiver takes everything queued in one go.
template <class T> class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable wake_receiver;
        std::condition_variable idle;
        std::vector<T> queue;
        // Messages ever sent, and ever handled: the receiver has handled a batch when it asks
        // for the next one.
        std::uint64_t sent = 0;
        std::uint64_t handled = 0;
        std::size_t senders = 0;
        bool receiver_alive = true;
        bool receiver_asleep = false;
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { add_sender(); }
        Sender& operator=(const Sender&) = delete;
        ~Sender()
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0)
                state_->wake_receiver.notify_one();
        }

        // Never blocks beyond the queue's critical section; false once the receiver is gone.
        bool send(T value) const
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->queue.push_back(std::move(value));
            ++state_->sent;
            if (state_->receiver_asleep) {
                state_->receiver_asleep = false;
                lock.unlock();
                state_->wake_receiver.notify_one();
            }
            return true;
        }

        // Blocks until the receiver has handled everything sent before the call (or is gone),
        // for `limit` at most; false when the time ran out first. Lets the process see its
        // messages out before it ends.
        bool wait_until_handled(
            std::chrono::steady_clock::duration limit = std::chrono::hours(24 * 365)) const
        {
            std::unique_lock lock(state_->mutex);
            const std::uint64_t target = state_->sent;
            return state_->idle.wait_for(
                lock, limit, [&] { return !state_->receiver_alive || state_->handled >= target; });
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_sender(); }
        void add_sender()
        {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }

        // Shared by every sender and the receiver.
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) = default;
        ~Receiver()
        {
            if (!state_)
                return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->idle.notify_all();
        }

        // Blocks until something is queued, then swaps all of it into `batch` in send order.
        // What `batch` held is taken as handled. Returns false when every sender is gone and
        // nothing is left.
        bool receive_all(std::vector<T>& batch)
        {
            std::unique_lock lock(state_->mutex);
            if (!batch.empty()) {
                state_->handled += batch.size();
                batch.clear();
                state_->idle.notify_all();
            }
            while (state_->queue.empty()) {
                if (state_->senders == 0)
                    return false;
                state_->receiver_asleep = true;
                state_->wake_receiver.wait(lock);
            }
            state_->receiver_asleep = false;
            std::swap(batch, state_->queue);
            return true;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> open()
    {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};
