#include <platform/completion_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

TEST(CompletionQueue, ConcurrencyZeroMeansOnePerProcessor) {
    unsigned processors = std::thread::hardware_concurrency();
    EXPECT_EQ(CompletionQueue(0).Concurrency(), processors == 0 ? 1u : processors);
    EXPECT_EQ(CompletionQueue(3).Concurrency(), 3u);
}

TEST(CompletionQueue, PacketsArriveWholeAndInPostingOrder) {
    CompletionQueue queue;
    ASSERT_TRUE(queue.Post(1, 0, 0));
    ASSERT_TRUE(queue.Post(2, 17, ~std::uintptr_t{0}));
    auto first = queue.Wait();
    auto second = queue.Wait();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->key, 1u);
    EXPECT_EQ(second->key, 2u);
    EXPECT_EQ(second->bytes, 17u);
    EXPECT_EQ(second->overlapped, ~std::uintptr_t{0});
}

TEST(CompletionQueue, WaitBlocksUntilAPacketIsPosted) {
    CompletionQueue queue;
    std::atomic<bool> posted{false};
    std::uintptr_t received = 0;
    bool sawPost = false;
    std::thread waiter([&] {
        auto packet = queue.Wait();
        sawPost = posted.load();
        if (packet)
            received = packet->key;
    });
    posted = true;
    queue.Post(42, 0, 0);
    waiter.join();
    EXPECT_TRUE(sawPost);
    EXPECT_EQ(received, 42u);
}

TEST(CompletionQueue, CloseEndsEveryWaiter) {
    CompletionQueue queue;
    constexpr int waiters = 4;
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            if (!queue.Wait())
                ++ended;
        });
    queue.Close();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ended, waiters);
}

TEST(CompletionQueue, ClosedQueueRefusesPostsAndReturnsUntakenPacketsOnce) {
    CompletionQueue queue;
    queue.Post(7, 0, 0);
    queue.Post(8, 0, 0);
    auto untaken = queue.Close();
    ASSERT_EQ(untaken.size(), 2u);
    EXPECT_EQ(untaken[0].key, 7u);
    EXPECT_EQ(untaken[1].key, 8u);
    EXPECT_TRUE(queue.Closed());
    EXPECT_FALSE(queue.Post(9, 0, 0));
    EXPECT_FALSE(queue.Wait());
    EXPECT_TRUE(queue.Close().empty());
}

TEST(CompletionQueue, EveryPacketReachesExactlyOneOfManyWaiters) {
    CompletionQueue queue;
    constexpr int packets = 2000;
    std::vector<std::atomic<int>> seen(packets + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (auto packet = queue.Wait()) {
                if (packet->key == 0)
                    return; // stop
                ++seen[packet->key];
            }
        });
    for (int k = 1; k <= packets; ++k)
        queue.Post(static_cast<std::uintptr_t>(k), 0, 0);
    for (int i = 0; i < 8; ++i)
        queue.Post(0, 0, 0);
    for (auto &t : threads)
        t.join();
    for (int k = 1; k <= packets; ++k)
        ASSERT_EQ(seen[k].load(), 1) << k;
}

TEST(CompletionQueue, ClosingWhilePostsArePassedOnLosesAndDuplicatesNothing) {
    // Every accepted packet is either taken by one waiter or given back by
    // Close, including one handed to a waiter that had not woken yet.
    for (int round = 0; round < 20; ++round) {
        CompletionQueue queue;
        constexpr int posters = 4, perPoster = 500;
        std::vector<std::atomic<int>> seen(posters * perPoster);
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&] {
                while (auto packet = queue.Wait())
                    ++seen[packet->key];
            });
        std::atomic<int> accepted{0};
        std::vector<std::thread> posting;
        for (int p = 0; p < posters; ++p)
            posting.emplace_back([&, p] {
                for (int k = 0; k < perPoster; ++k)
                    if (queue.Post(static_cast<std::uintptr_t>(p * perPoster + k), 0, 0))
                        ++accepted;
            });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        for (const CompletionPacket &packet : queue.Close())
            ++seen[packet.key];
        for (auto &t : posting)
            t.join();
        for (auto &t : threads)
            t.join();
        int total = 0;
        for (auto &count : seen) {
            ASSERT_LE(count.load(), 1);
            total += count.load();
        }
        EXPECT_EQ(total, accepted.load()) << "round " << round;
    }
}

TEST(CompletionQueue, TheWaiterThatWentIdleLastIsWokenFirst) {
    CompletionQueue queue;
    std::mutex order;
    std::vector<int> received;
    auto waiter = [&](int name) {
        return std::thread([&, name] {
            if (queue.Wait()) {
                std::lock_guard lock(order);
                received.push_back(name);
            }
        });
    };
    // Each waiter is given far longer than its brief spin to fall asleep.
    std::thread first = waiter(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread second = waiter(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Post(1, 0, 0);
    second.join();
    queue.Close();
    first.join();
    EXPECT_EQ(received, std::vector<int>{2});
}

} // namespace
} // namespace ostrel::platform
