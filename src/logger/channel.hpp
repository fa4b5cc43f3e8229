#pragma once

#include "logger/spsc_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Unbounded multi-producer single-consumer queue on which a send takes no lock and makes no
// system call while the receiver is awake: every sending thread has a lane of its own, a queue
// with one writer and one reader, which it makes on its first send. The receiver takes what the
// lanes hold in one go, merged in the order of the monotonic clock read at each send: what one
// thread sent stays in its order, and a message sent after another one was queued (a request on
// a second connection once the answer on the first had come, from another thread) comes after
// it. What the receiver has handled goes back to the lane's thread, which destroys it at its
// next sends. Waking the receiver costs far more than queueing, so a send wakes it only when it
// is asleep, and the receiver sleeps only once every lane is empty.
template <class T> class Channel {
    static constexpr std::size_t CACHE_LINE = 64;
    // Handled messages a send destroys at most, of those its receiver gave back: a few more than
    // one keeps up with the one it queues, and no send pays for a whole batch.
    static constexpr int DESTROYED_PER_SEND = 4;

    using Clock = std::chrono::steady_clock;

    struct Stamped {
        Clock::time_point stamp;
        T value;
    };

    // The queues between one sending thread and the receiver; the counts are the receiver's,
    // under the state's mutex.
    struct alignas(CACHE_LINE) Lane {
        // What the thread sent, stamped with the time it was sent.
        SpscQueue<Stamped> to_receiver;
        // What the receiver handled, for the thread to destroy: what a thread allocated for a
        // message is freed by that thread, from whose own cache of free blocks it came, not by
        // the receiver, whose frees would take the sending thread's allocator lock and its
        // memory's cache lines.
        SpscQueue<T> to_sender;
        // Taken into the batch the receiver's caller holds, and handled once it asks for the next.
        std::uint64_t in_batch = 0;
        std::uint64_t handled = 0;
    };

    struct State {
        // Orders the making of lanes, the count of senders and the waits for the receiver.
        std::mutex mutex;
        std::condition_variable idle;
        std::vector<std::shared_ptr<Lane>> lanes;
        std::size_t senders = 0;
        std::atomic<bool> is_receiver_alive{true};
        // 1 while the receiver sleeps on it. An int, which the kernel waits on directly, where a
        // bool would be waited on through a word shared with other waits.
        std::atomic<int> receiver_asleep{0};
        // Tells the channels apart in the sending threads' lists of their lanes, where an
        // address could be that of a channel made after another one ended.
        std::uint64_t id = next_id();

        static std::uint64_t next_id()
        {
            static std::atomic<std::uint64_t> ids{0};
            return ids.fetch_add(1, std::memory_order_relaxed);
        }

        // Wakes the receiver if it sleeps; called after a send or the end of a sender.
        void wake_receiver()
        {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (receiver_asleep.load(std::memory_order_relaxed) == 1 &&
                receiver_asleep.exchange(0, std::memory_order_acq_rel) == 1)
                receiver_asleep.notify_one();
        }
    };

    // The lanes a thread has made, one per channel it sent on.
    struct OwnLanes {
        struct Entry {
            std::uint64_t channel;
            std::shared_ptr<Lane> lane;
        };
        std::vector<Entry> entries;
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { add_sender(); }
        Sender& operator=(const Sender&) = delete;
        ~Sender()
        {
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
            }
            state_->wake_receiver();
        }

        // Never blocks but for the first send of a thread, which makes its lane; false once the
        // receiver is gone.
        bool send(T value) const
        {
            if (!state_->is_receiver_alive.load(std::memory_order_relaxed))
                return false;
            Lane& lane = own_lane();
            for (int i = 0; i < DESTROYED_PER_SEND && lane.to_sender.front(); ++i)
                lane.to_sender.pop();
            lane.to_receiver.push(Stamped{Clock::now(), std::move(value)});
            state_->wake_receiver();
            return true;
        }

        // Blocks until the receiver has handled everything sent before the call (or is gone),
        // for `limit` at most; false when the time ran out first. Lets the process see its
        // messages out before it ends.
        bool wait_until_handled(
            std::chrono::steady_clock::duration limit = std::chrono::hours(24 * 365)) const
        {
            std::unique_lock lock(state_->mutex);
            std::vector<std::pair<Lane*, std::uint64_t>> targets;
            for (const auto& lane : state_->lanes)
                targets.emplace_back(lane.get(), lane->to_receiver.pushed());
            return state_->idle.wait_for(lock, limit, [&] {
                if (!state_->is_receiver_alive.load(std::memory_order_relaxed))
                    return true;
                for (auto [lane, target] : targets) {
                    if (lane->handled < target)
                        return false;
                }
                return true;
            });
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_sender(); }
        void add_sender()
        {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }

        Lane& own_lane() const
        {
            thread_local OwnLanes own;
            for (const auto& entry : own.entries) {
                if (entry.channel == state_->id)
                    return *entry.lane;
            }
            // Lanes of channels that have ended are held by this list alone.
            std::erase_if(own.entries,
                          [](const auto& entry) { return entry.lane.use_count() == 1; });
            auto lane = std::make_shared<Lane>();
            {
                std::lock_guard lock(state_->mutex);
                state_->lanes.push_back(lane);
            }
            own.entries.push_back({state_->id, lane});
            return *lane;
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
            state_->is_receiver_alive.store(false, std::memory_order_relaxed);
            state_->idle.notify_all();
        }

        // Blocks until something is queued, then moves all of it into `batch`, in the order it
        // was sent. What `batch` held is taken as handled. Returns false when every sender is gone
        // and nothing is left.
        bool receive_all(std::vector<T>& batch)
        {
            std::unique_lock lock(state_->mutex);
            if (!batch.empty()) {
                if (batch_lanes_.size() == batch.size()) {
                    for (std::size_t i = 0; i < batch.size(); ++i)
                        batch_lanes_[i]->to_sender.push(std::move(batch[i]));
                }
                for (const auto& lane : state_->lanes) {
                    lane->handled += lane->in_batch;
                    lane->in_batch = 0;
                }
                batch.clear();
                state_->idle.notify_all();
            }
            batch_lanes_.clear();
            for (;;) {
                merge_into(batch);
                if (!batch.empty())
                    return true;
                // Stamped once the lanes were being read: taken by the next look.
                if (has_queued())
                    continue;
                if (state_->senders == 0)
                    return false;
                // A sender that queues after this store sees it; one that queued before is seen
                // by the look that follows.
                state_->receiver_asleep.store(1, std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (!has_queued() && state_->senders != 0) {
                    lock.unlock();
                    state_->receiver_asleep.wait(1, std::memory_order_acquire);
                    lock.lock();
                }
                state_->receiver_asleep.store(0, std::memory_order_relaxed);
            }
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        // Under the state's mutex. Only what was stamped before the lanes are read is taken: a
        // message queued later than one that is taken now was stamped later, too.
        void merge_into(std::vector<T>& batch)
        {
            const Clock::time_point until = Clock::now();
            active_.clear();
            for (const auto& lane : state_->lanes) {
                if (const Stamped* next = lane->to_receiver.front(); next && next->stamp < until)
                    active_.push_back({next->stamp, lane.get()});
            }
            // Oldest first, among the lanes with anything to take.
            while (!active_.empty()) {
                auto first = active_.begin();
                for (auto it = active_.begin() + 1; it != active_.end(); ++it) {
                    if (it->first < first->first)
                        first = it;
                }
                Lane* lane = first->second;
                batch.push_back(std::move(lane->to_receiver.front()->value));
                batch_lanes_.push_back(lane);
                lane->to_receiver.pop();
                ++lane->in_batch;
                if (const Stamped* next = lane->to_receiver.front(); next && next->stamp < until)
                    first->first = next->stamp;
                else
                    active_.erase(first);
            }
        }

        // Under the state's mutex.
        bool has_queued() const
        {
            for (const auto& lane : state_->lanes) {
                if (!lane->to_receiver.is_empty())
                    return true;
            }
            return false;
        }

        std::shared_ptr<State> state_;
        // The lanes with messages left to merge, by the stamp of the next; scratch space.
        std::vector<std::pair<Clock::time_point, Lane*>> active_;
        // The lane each message of the caller's batch came from, to give it back to.
        std::vector<Lane*> batch_lanes_;
    };

    static std::pair<Sender, Receiver> open()
    {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};
