#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Unbounded multi-producer single-consumer queue on which a send takes no lock and makes no
// system call while the receiver is awake: every sending thread has a lane of its own, a queue
// with one writer and one reader, which it makes on its first send. The receiver takes what the
// lanes hold in one go, merged in the order of the monotonic clock read at each send: what one
// thread sent stays in its order, and a message sent after another one was queued (a request on
// a second connection once the answer on the first had come, from another thread) comes after
// it. Waking the receiver costs far more than queueing, so a send wakes it only when it is
// asleep, and the receiver sleeps only once every lane is empty.
template <class T> class Channel {
    // Messages are queued in blocks, so that a send allocates once every BLOCK_SIZE messages.
    static constexpr std::size_t BLOCK_SIZE = 256;
    static constexpr std::size_t CACHE_LINE = 64;

    using Clock = std::chrono::steady_clock;

    struct Block {
        std::array<std::optional<T>, BLOCK_SIZE> items;
        std::array<Clock::time_point, BLOCK_SIZE> stamps;
        std::atomic<Block*> next{nullptr};
    };

    // The queue of one sending thread. `tail` and `sent` are written by that thread alone; the
    // rest but `spare` by the receiver alone, or under the state's mutex. Lanes are apart by a
    // cache line, and the sender's fields from the receiver's, so that no two threads' sends
    // write one line.
    struct alignas(CACHE_LINE) Lane {
        Lane() : head(new Block), tail(head) {}
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;
        ~Lane()
        {
            for (Block* b = head; b != nullptr;) {
                Block* next = b->next.load(std::memory_order_relaxed);
                delete b;
                b = next;
            }
            delete spare.load(std::memory_order_relaxed);
        }

        // On the sending thread.
        void push(T value, Clock::time_point stamp)
        {
            const std::uint64_t n = sent.load(std::memory_order_relaxed);
            const std::size_t at = n % BLOCK_SIZE;
            if (at == 0 && n != 0) {
                Block* next = spare.exchange(nullptr, std::memory_order_acquire);
                if (next == nullptr)
                    next = new Block;
                next->next.store(nullptr, std::memory_order_relaxed);
                tail->next.store(next, std::memory_order_release);
                tail = next;
            }
            tail->items[at].emplace(std::move(value));
            tail->stamps[at] = stamp;
            sent.store(n + 1, std::memory_order_release);
        }

        // On the receiving thread: moves what was queued and stamped before `until` into
        // `staged`, in order.
        void stage(Clock::time_point until)
        {
            const std::uint64_t end = sent.load(std::memory_order_acquire);
            for (; taken < end; ++taken) {
                if (taken == head_first + BLOCK_SIZE) {
                    Block* used = head;
                    head = head->next.load(std::memory_order_acquire);
                    head_first = taken;
                    Block* none = nullptr;
                    if (!spare.compare_exchange_strong(none, used, std::memory_order_release))
                        delete used;
                }
                const std::size_t at = taken - head_first;
                if (head->stamps[at] >= until)
                    break;
                staged.emplace_back(head->stamps[at], std::move(*head->items[at]));
                head->items[at].reset();
            }
        }

        bool has_queued() const { return sent.load(std::memory_order_acquire) != taken; }

        // Blocks from `head` on hold what was sent and not yet taken; `tail` is the sender's.
        Block* head;
        alignas(CACHE_LINE) Block* tail;
        std::atomic<std::uint64_t> sent{0};
        alignas(CACHE_LINE) std::uint64_t taken = 0;
        // The number of the first message in `head`.
        std::uint64_t head_first = 0;
        // Taken and not yet merged into a batch, oldest first; the receiver's.
        std::vector<std::pair<Clock::time_point, T>> staged;
        std::size_t merged = 0;
        // Taken, and handed to the receiver's caller as handled by its next receive_all().
        std::uint64_t in_batch = 0;
        std::uint64_t handled = 0;
        // A block the receiver is done with, for the sender's next.
        std::atomic<Block*> spare{nullptr};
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
            own_lane().push(std::move(value), Clock::now());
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
                targets.emplace_back(lane.get(), lane->sent.load(std::memory_order_acquire));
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
                for (const auto& lane : state_->lanes) {
                    lane->handled += lane->in_batch;
                    lane->in_batch = 0;
                }
                batch.clear();
                state_->idle.notify_all();
            }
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
                lane->stage(until);
                if (!lane->staged.empty())
                    active_.push_back(lane.get());
            }
            // Oldest first, among the lanes that staged anything.
            while (!active_.empty()) {
                auto first = active_.begin();
                for (auto it = active_.begin() + 1; it != active_.end(); ++it) {
                    if ((*it)->staged[(*it)->merged].first <
                        (*first)->staged[(*first)->merged].first)
                        first = it;
                }
                Lane* lane = *first;
                batch.push_back(std::move(lane->staged[lane->merged++].second));
                ++lane->in_batch;
                if (lane->merged == lane->staged.size()) {
                    lane->staged.clear();
                    lane->merged = 0;
                    active_.erase(first);
                }
            }
        }

        // Under the state's mutex.
        bool has_queued() const
        {
            for (const auto& lane : state_->lanes) {
                if (lane->has_queued())
                    return true;
            }
            return false;
        }

        std::shared_ptr<State> state_;
        // The lanes with messages left to merge; the receiver's scratch space.
        std::vector<Lane*> active_;
    };

    static std::pair<Sender, Receiver> open()
    {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};
