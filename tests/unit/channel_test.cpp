#include "logger/channel.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(Channel, KeepsTheOrderOfEverySenderAndWakesForEachBatch)
{
    auto [sender, receiver] = Channel<int>::open();
    constexpr int PER_THREAD = 20000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([t, s = sender] {
            for (int i = 0; i < PER_THREAD; ++i)
                ASSERT_TRUE(s.send(t * PER_THREAD + i));
        });
    std::vector<int> last(3, -1);
    std::vector<int> batch;
    int received = 0;
    while (received < 3 * PER_THREAD && receiver.receive_all(batch)) {
        for (int v : batch) {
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
    std::optional<Channel<int>::Receiver> receiver;
    {
        auto [sender, r] = Channel<int>::open();
        receiver.emplace(std::move(r));
        sender.send(7);
    }
    std::vector<int> batch;
    ASSERT_TRUE(receiver->receive_all(batch));
    EXPECT_EQ(batch, std::vector<int>{7});
    EXPECT_FALSE(receiver->receive_all(batch));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone)
{
    auto [sender, receiver] = Channel<int>::open();
    {
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(sender.send(1));
}

TEST(Channel, WaitUntilHandledReturnsAfterTheReceiverTookEverything)
{
    auto [sender, receiver] = Channel<int>::open();
    std::atomic<int> handled{0};
    std::thread consumer([&handled, r = std::move(receiver)]() mutable {
        std::vector<int> batch;
        while (r.receive_all(batch))
            handled += static_cast<int>(batch.size());
    });
    for (int i = 0; i < 1000; ++i)
        sender.send(i);
    sender.wait_until_handled();
    EXPECT_EQ(handled.load(), 1000);
    consumer.detach(); // blocks on the channel for the rest of the test run, as the logger does
}

TEST(Channel, WhatIsSentAfterAnotherThreadsSendComesAfterIt)
{
    // Two threads take turns, each sending only once the other's last send has returned, as a
    // request on a second connection follows the answer on the first: the receiver must see the
    // turns in order, although the two lanes are read one after the other.
    auto [sender, receiver] = Channel<int>::open();
    constexpr int TURNS = 20000;
    std::atomic<int> turn{0};
    std::vector<std::thread> players;
    for (int parity = 0; parity < 2; ++parity)
        players.emplace_back([parity, &turn, s = sender] {
            for (int t = parity; t < TURNS; t += 2) {
                while (turn.load(std::memory_order_acquire) != t) {
                }
                EXPECT_TRUE(s.send(t));
                turn.store(t + 1, std::memory_order_release);
            }
        });
    std::vector<int> batch;
    std::vector<int> received;
    while (received.size() < TURNS && receiver.receive_all(batch))
        received.insert(received.end(), batch.begin(), batch.end());
    for (auto& p : players)
        p.join();
    auto first_out_of_turn = std::adjacent_find(received.begin(), received.end(),
                                                [](int a, int b) { return b != a + 1; });
    EXPECT_EQ(first_out_of_turn, received.end())
        << *first_out_of_turn << " was followed by " << *(first_out_of_turn + 1);
    EXPECT_EQ(received.size(), static_cast<std::size_t>(TURNS));
}
