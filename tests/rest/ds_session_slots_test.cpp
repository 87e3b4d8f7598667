#include <rest/sessions/ds_session_slots.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace ostrel::rest {
namespace {

std::shared_ptr<TDSRESTSession> NewSession() {
    return std::make_shared<TDSRESTSession>(TDSSessionId(), 1000, 0, std::string());
}

// Random entering, finding and taking out, checked against a reference map
// after every step, over a pool of keys: a small pool keeps the table at its
// first size, full of wrapped probe runs; a large one makes it grow.
void RunAgainstReference(std::size_t poolSize, int steps, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> pool(poolSize);
    for (auto &key : pool)
        key = random() % 1000000000000000000ull;
    TDSSessionSlots slots;
    std::unordered_map<std::uint64_t, TDSRESTSession *> reference;
    std::uniform_int_distribution<std::size_t> pick(0, poolSize - 1);
    for (int step = 0; step < steps; ++step) {
        const std::uint64_t key = pool[pick(random)];
        const auto known = reference.find(key);
        if (random() % 2 == 0) {
            auto session = NewSession();
            TDSRESTSession *raw = session.get();
            const bool entered = slots.Insert(key, session);
            ASSERT_EQ(entered, known == reference.end()) << "step " << step;
            if (entered) {
                EXPECT_EQ(session, nullptr);
                reference[key] = raw;
            } else {
                EXPECT_EQ(session.get(), raw); // a refused session stays with the caller
            }
        } else {
            const std::shared_ptr<TDSRESTSession> taken = slots.Erase(key);
            ASSERT_EQ(taken.get(), known == reference.end() ? nullptr : known->second) << "step " << step;
            if (known != reference.end())
                reference.erase(known);
        }
        ASSERT_EQ(slots.Size(), reference.size());
        if (poolSize <= 64 || step % 4096 == 0) {
            for (const std::uint64_t any : pool) {
                const auto expected = reference.find(any);
                ASSERT_EQ(slots.Find(any), expected == reference.end() ? nullptr : expected->second) << "step " << step;
            }
        }
    }
}

TEST(SessionSlots, AFewKeysInAndOutAgainAreAlwaysFoundAsAMapWouldFindThem) {
    RunAgainstReference(30, 20000, 7);
}

TEST(SessionSlots, ManyKeysMakeTheTableGrowAndAreStillFoundAsAMapWouldFindThem) {
    RunAgainstReference(20000, 200000, 11);
}

TEST(SessionSlots, TakingOutHandsBackTheOnlyReferenceTheTableHeld) {
    TDSSessionSlots slots;
    auto session = NewSession();
    const std::weak_ptr<TDSRESTSession> watch = session;
    ASSERT_TRUE(slots.Insert(42, session));
    const auto *held = slots.FindShared(42);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->use_count(), 1);
    EXPECT_EQ(slots.Find(43), nullptr);
    // Asked to take out another session under the same key, it leaves the entry.
    const auto other = NewSession();
    EXPECT_EQ(slots.Erase(42, other.get()), nullptr);
    EXPECT_EQ(slots.Size(), 1u);
    std::shared_ptr<TDSRESTSession> taken = slots.Erase(42, watch.lock().get());
    EXPECT_EQ(slots.FindShared(42), nullptr);
    EXPECT_EQ(slots.Erase(42), nullptr);
    taken.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace ostrel::rest
