#pragma once

#include "logger/byte_ring.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// One message on the channel: its kind and a number, both the caller's to give a meaning, and a
// text. The receiver reads the text in place, in the sending thread's ring.
struct ChannelRecord {
    std::uint8_t kind = 0;
    std::int32_t number = 0;
    std::string_view text;
};

// A bounded queue from many threads to one receiver on which a send takes no lock, makes no
// allocation and no system call while the receiver is awake: every sending thread has a lane of
// its own, a ring of bytes with one writer and one reader, which it makes on its first send, and
// into which it copies each message. The receiver takes what the lanes hold in one go, merged in
// the order of the monotonic clock read at each send: what one thread sent stays in its order,
// and a message sent after another one was queued (a request on a second connection once the
// answer on the first had come, from another thread) comes after it. Waking the receiver costs
// far more than queueing, so a send wakes it only when it is asleep, and the receiver sleeps only
// once every lane is empty.
//
// A lane holds LANE_BYTES. A message that does not fit is left out and counted, not waited for:
// a receiver that falls behind must not stop the senders. The last ESSENTIAL_BYTES of a lane are
// kept for essential messages, so that a flood of ordinary ones does not leave out those.
class Channel {
public:
    static constexpr std::size_t LANE_BYTES = 256 * 1024;
    static constexpr std::size_t ESSENTIAL_BYTES = 32 * 1024;
    // A longer text is cut to this length: a message must fit in a lane.
    static constexpr std::size_t TEXT_LIMIT = 16 * 1024;

    enum class Sent { Queued, LeftOut, ReceiverGone };

    // Messages left out since the receiver last asked.
    struct LeftOut {
        std::uint64_t ordinary = 0;
        std::uint64_t essential = 0;
    };

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t CACHE_LINE = 64;

    // A record's bytes in its lane: the stamp, the kind, the number, then the text.
    static constexpr std::size_t STAMP_AT = 0;
    static constexpr std::size_t NUMBER_AT = 8;
    static constexpr std::size_t KIND_AT = 12;
    static constexpr std::size_t TEXT_AT = 16;

    struct alignas(CACHE_LINE) Lane {
        explicit Lane(std::size_t bytes) : ring(bytes) {}
        ByteRing ring;
        // Counted by the sending thread alone; the receiver reads them.
        std::atomic<std::uint64_t> left_out_ordinary{0};
        std::atomic<std::uint64_t> left_out_essential{0};
    };

    struct State {
        explicit State(std::size_t bytes) : lane_bytes(bytes) {}
        const std::size_t lane_bytes;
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

    static void count(std::atomic<std::uint64_t>& counter)
    {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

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

        // Queues a message whose text is `parts` joined. Never blocks but for the first send of a
        // thread, which makes its lane.
        Sent send(std::uint8_t kind, std::int32_t number, std::span<const std::string_view> parts,
                  bool is_essential = false) const
        {
            if (!state_->is_receiver_alive.load(std::memory_order_relaxed))
                return Sent::ReceiverGone;
            Lane& lane = own_lane();
            std::size_t size = 0;
            for (auto part : parts)
                size += part.size();
            size = std::min(size, TEXT_LIMIT);
            std::byte* at = lane.ring.reserve(TEXT_AT + size, is_essential ? 0 : ESSENTIAL_BYTES);
            if (at == nullptr) {
                count(is_essential ? lane.left_out_essential : lane.left_out_ordinary);
                return Sent::LeftOut;
            }
            const std::int64_t stamp = Clock::now().time_since_epoch().count();
            std::memcpy(at + STAMP_AT, &stamp, sizeof stamp);
            std::memcpy(at + NUMBER_AT, &number, sizeof number);
            std::memcpy(at + KIND_AT, &kind, sizeof kind);
            std::byte* text = at + TEXT_AT;
            for (auto part : parts) {
                const std::size_t n = std::min(part.size(), size);
                if (n == 0)
                    continue; // an empty view may have no address to copy from
                std::memcpy(text, part.data(), n);
                text += n;
                size -= n;
            }
            lane.ring.commit();
            state_->wake_receiver();
            return Sent::Queued;
        }

        Sent send(std::uint8_t kind, std::int32_t number, std::string_view text,
                  bool is_essential = false) const
        {
            return send(kind, number, std::span(&text, 1), is_essential);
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
                targets.emplace_back(lane.get(), lane->ring.written());
            return state_->idle.wait_for(lock, limit, [&] {
                if (!state_->is_receiver_alive.load(std::memory_order_relaxed))
                    return true;
                for (auto [lane, target] : targets) {
                    if (lane->ring.released() < target)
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
            auto lane = std::make_shared<Lane>(state_->lane_bytes);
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

        // Blocks until something is queued, then gives all of it in `batch`, in the order it was
        // sent; the texts stay readable until the next call, which takes what `batch` held as
        // handled. Returns false when every sender is gone and nothing is left.
        bool receive_all(std::vector<ChannelRecord>& batch)
        {
            std::unique_lock lock(state_->mutex);
            if (!batch.empty()) {
                for (const auto& lane : state_->lanes)
                    lane->ring.release();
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

        // The messages left out since the last call, summed over the lanes.
        LeftOut take_left_out()
        {
            LeftOut sum;
            {
                std::lock_guard lock(state_->mutex);
                for (const auto& lane : state_->lanes) {
                    sum.ordinary += lane->left_out_ordinary.load(std::memory_order_relaxed);
                    sum.essential += lane->left_out_essential.load(std::memory_order_relaxed);
                }
            }
            const LeftOut since{sum.ordinary - reported_.ordinary,
                                sum.essential - reported_.essential};
            reported_ = sum;
            return since;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        static std::int64_t stamp_of(std::span<const std::byte> record)
        {
            std::int64_t stamp = 0;
            std::memcpy(&stamp, record.data() + STAMP_AT, sizeof stamp);
            return stamp;
        }

        // Under the state's mutex. Only what was stamped before the lanes are read is taken: a
        // message queued later than one that is taken now was stamped later, too.
        void merge_into(std::vector<ChannelRecord>& batch)
        {
            const std::int64_t until = Clock::now().time_since_epoch().count();
            active_.clear();
            for (const auto& lane : state_->lanes) {
                if (auto next = lane->ring.front(); !next.empty() && stamp_of(next) < until)
                    active_.push_back({stamp_of(next), lane.get()});
            }
            // Oldest first, among the lanes with anything to take.
            while (!active_.empty()) {
                auto first = active_.begin();
                for (auto it = active_.begin() + 1; it != active_.end(); ++it) {
                    if (it->first < first->first)
                        first = it;
                }
                ByteRing& ring = first->second->ring;
                batch.push_back(decode(ring.front()));
                ring.take();
                if (auto next = ring.front(); !next.empty() && stamp_of(next) < until)
                    first->first = stamp_of(next);
                else
                    active_.erase(first);
            }
        }

        static ChannelRecord decode(std::span<const std::byte> record)
        {
            ChannelRecord out;
            std::memcpy(&out.number, record.data() + NUMBER_AT, sizeof out.number);
            std::memcpy(&out.kind, record.data() + KIND_AT, sizeof out.kind);
            out.text = {reinterpret_cast<const char*>(record.data() + TEXT_AT),
                        record.size() - TEXT_AT};
            return out;
        }

        // Under the state's mutex.
        bool has_queued() const
        {
            for (const auto& lane : state_->lanes) {
                if (!lane->ring.front().empty())
                    return true;
            }
            return false;
        }

        std::shared_ptr<State> state_;
        // The lanes with messages left to merge, by the stamp of the next; scratch space.
        std::vector<std::pair<std::int64_t, Lane*>> active_;
        LeftOut reported_;
    };

    static std::pair<Sender, Receiver> open(std::size_t lane_bytes = LANE_BYTES)
    {
        auto state = std::make_shared<State>(lane_bytes);
        return {Sender(state), Receiver(state)};
    }
};
