#include "logger/channel.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

Channel::Sent send_number(const Channel::Sender& sender, int n)
{
    return sender.send(0, n, std::to_string(n));
}

// The numbers of a batch, each read back from its text, which must agree with its number.
std::vector<int> numbers(const std::vector<ChannelRecord>& batch)
{
    std::vector<int> out;
    for (const auto& record : batch) {
        int n = -1;
        std::from_chars(record.text.data(), record.text.data() + record.text.size(), n);
        EXPECT_EQ(n, record.number) << record.text;
        out.push_back(n);
    }
    return out;
}

} // namespace

TEST(Channel, KeepsTheOrderOfEverySenderAndWakesForEachBatch)
{
    auto [sender, receiver] = Channel::open();
    constexpr int PER_THREAD = 20000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([t, s = sender] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // A full lane is waited out here, as no real sender does: every message counts.
                while (send_number(s, t * PER_THREAD + i) == Channel::Sent::LeftOut)
                    std::this_thread::yield();
            }
        });
    std::vector<int> last(3, -1);
    std::vector<ChannelRecord> batch;
    int received = 0;
    while (received < 3 * PER_THREAD && receiver.receive_all(batch)) {
        for (int v : numbers(batch)) {
            int t = v / PER_THREAD;
            ASSERT_GT(v, last[t]);
            last[t] = v;
        }
        received += static_cast<int>(batch.size());
    }
    for (auto& p : producers)
        p.join();
    EXPECT_EQ(received, 3 * PER_THREAD);
}

TEST(Channel, ReceiverSeesTheEndWhenEverySenderIsGone)
{
    std::optional<Channel::Receiver> receiver;
    {
        auto [sender, r] = Channel::open();
        receiver.emplace(std::move(r));
        send_number(sender, 7);
    }
    std::vector<ChannelRecord> batch;
    ASSERT_TRUE(receiver->receive_all(batch));
    EXPECT_EQ(numbers(batch), std::vector<int>{7});
    EXPECT_FALSE(receiver->receive_all(batch));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone)
{
    auto [sender, receiver] = Channel::open();
    {
        auto gone = std::move(receiver);
    }
    EXPECT_EQ(send_number(sender, 1), Channel::Sent::ReceiverGone);
}

TEST(Channel, WaitUntilHandledReturnsAfterTheReceiverTookEverything)
{
    auto [sender, receiver] = Channel::open();
    std::atomic<int> handled{0};
    std::thread consumer([&handled, r = std::move(receiver)]() mutable {
        std::vector<ChannelRecord> batch;
        while (r.receive_all(batch))
            handled += static_cast<int>(batch.size());
    });
    for (int i = 0; i < 1000; ++i)
        send_number(sender, i);
    sender.wait_until_handled();
    EXPECT_EQ(handled.load(), 1000);
    consumer.detach(); // blocks on the channel for the rest of the test run, as the logger does
}

TEST(Channel, WhatIsSentAfterAnotherThreadsSendComesAfterIt)
{
    // Two threads take turns, each sending only once the other's last send has returned, as a
    // request on a second connection follows the answer on the first: the receiver must see the
    // turns in order, although the two lanes are read one after the other.
    auto [sender, receiver] = Channel::open();
    constexpr int TURNS = 20000;
    std::atomic<int> turn{0};
    std::vector<std::thread> players;
    for (int parity = 0; parity < 2; ++parity)
        players.emplace_back([parity, &turn, s = sender] {
            for (int t = parity; t < TURNS; t += 2) {
                while (turn.load(std::memory_order_acquire) != t) {
                }
                while (send_number(s, t) == Channel::Sent::LeftOut)
                    std::this_thread::yield();
                turn.store(t + 1, std::memory_order_release);
            }
        });
    std::vector<ChannelRecord> batch;
    std::vector<int> received;
    while (received.size() < TURNS && receiver.receive_all(batch)) {
        auto got = numbers(batch);
        received.insert(received.end(), got.begin(), got.end());
    }
    for (auto& p : players)
        p.join();
    auto first_out_of_turn = std::adjacent_find(received.begin(), received.end(),
                                                [](int a, int b) { return b != a + 1; });
    EXPECT_EQ(first_out_of_turn, received.end())
        << *first_out_of_turn << " was followed by " << *(first_out_of_turn + 1);
    EXPECT_EQ(received.size(), static_cast<std::size_t>(TURNS));
}

// A receiver that does not keep up costs the senders messages, never a wait: a full lane leaves
// out ordinary messages first, keeps room for essential ones, counts both, and takes messages
// again once the receiver is through its batch. Texts of every length cross the ring's end whole.
TEST(Channel, AFullLaneLeavesMessagesOutAndCountsThem)
{
    constexpr std::size_t LANE = 64 * 1024;
    auto [sender, receiver] = Channel::open(LANE);
    std::vector<std::string> queued;
    auto text = [](std::size_t n) {
        return std::string(1 + (n * 37) % 900, static_cast<char>('a' + n % 26));
    };
    for (std::size_t n = 0;; ++n) {
        std::string t = text(n);
        if (sender.send(0, 0, t) == Channel::Sent::LeftOut)
            break;
        queued.push_back(t);
    }
    EXPECT_EQ(sender.send(0, 0, "left out too"), Channel::Sent::LeftOut);
    std::size_t essential = 0;
    while (sender.send(1, 0, "essential", true) == Channel::Sent::Queued)
        ++essential;
    EXPECT_GT(essential * 32, Channel::ESSENTIAL_BYTES / 2) << "the reserve holds them";
    EXPECT_EQ(sender.send(1, 0, "essential", true), Channel::Sent::LeftOut);

    std::vector<ChannelRecord> batch;
    ASSERT_TRUE(receiver.receive_all(batch));
    ASSERT_EQ(batch.size(), queued.size() + essential);
    for (std::size_t k = 0; k < queued.size(); ++k)
        ASSERT_EQ(batch[k].text, queued[k]) << k;
    auto left_out = receiver.take_left_out();
    EXPECT_EQ(left_out.ordinary, 2u);
    EXPECT_EQ(left_out.essential, 2u);

    // Through the batch: the room is free again, for messages that wrap around the ring's end.
    constexpr std::size_t END = 2000;
    std::size_t next = queued.size();
    std::thread more([&, first = next, s = sender] {
        for (std::size_t n = first; n < END; ++n) {
            std::string t = text(n);
            while (s.send(0, static_cast<std::int32_t>(n), t) == Channel::Sent::LeftOut)
                std::this_thread::yield();
        }
    });
    while (next < END && receiver.receive_all(batch)) {
        for (const auto& record : batch) {
            ASSERT_EQ(static_cast<std::size_t>(record.number), next);
            ASSERT_EQ(record.text, text(next));
            ++next;
        }
    }
    more.join();
}
