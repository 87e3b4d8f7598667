/*
 * Checks the table of REST sessions: opening under a random three-part id, using by id, expiry
 * checks, and the bound on the number of sessions. Time comes from a counter that the tests move
 * by hand, so nothing waits. A session can end in different ways, told apart by its status: a late
 * Use marks it expired but leaves it in the table, while a due check or the bound terminates and
 * removes it. The tests keep shared pointers to their sessions and can therefore read the status
 * after the table has let go.
 */
#include <rest/sessions/ds_session_table.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace ostrel::rest {
namespace {

constexpr std::int64_t kDuration = 1200000;

class SessionTableTest : public ::testing::Test {
protected:
    // Declared before the table, whose clock reads it. It is atomic because the concurrent test
    // has several threads reading the clock through Open and Use.
    std::atomic<std::int64_t> now{1000};
    TDSSessionTable table{[this] { return now.load(); }};
};

TEST(SessionId, TextIsThreeNumbersJoinedByPeriods) {
    EXPECT_EQ(TDSSessionId(0, 0, 0).Text(), "0.0.0");
    EXPECT_EQ(TDSSessionId(999999, 12, 7).Text(), "999999.12.7");
    for (const char *text : {"0.0.0", "1.2.3", "999999.999999.999999", "10.200000.3"}) {
        auto id = TDSSessionId::Parse(text);
        ASSERT_TRUE(id) << text;
        // Writing the parsed id back must give the same text, so each id has only one accepted
        // spelling. That is also why "01.2.3" is refused below.
        EXPECT_EQ(id->Text(), text);
    }
    // 1000000 is one past the largest part. 4294967297 is 2^32 + 1 and would wrap to a
    // valid-looking 1 if the digits were gathered in 32 bits without a range check.
    for (const char *bad : {"", "1.2", "1.2.3.4", "1..3", "01.2.3", "1.2.3 ", "-1.2.3", "+1.2.3", "1000000.0.0",
                            "a.b.c", "1.2.", ".1.2", "1,2,3", "4294967297.0.0"})
        EXPECT_FALSE(TDSSessionId::Parse(bad)) << bad;
}

TEST_F(SessionTableTest, OpenGivesAnActiveSessionThatCanBeUsed) {
    auto session = table.Open(kDuration, "alice");
    EXPECT_EQ(session->Status(), TDSSessionStatus::Active);
    EXPECT_EQ(session->UserName(), "alice");
    EXPECT_EQ(session->Duration(), kDuration);
    EXPECT_EQ(session->ExpiresIn(now), kDuration);
    EXPECT_TRUE(TDSSessionId::Parse(session->SessionName()));
    EXPECT_EQ(table.Count(), 1u);

    now += 5000;
    auto used = table.Use(session->SessionName());
    ASSERT_EQ(used, session);
    EXPECT_EQ(used->LastActivity(), now);
    // Use moves the last activity to the current time, so the full duration is available again and
    // the 5000 already spent no longer count.
    EXPECT_EQ(used->ExpiresIn(now), kDuration);
    now += 10;
    EXPECT_EQ(used->ExpiresIn(now), kDuration - 10);
}

TEST_F(SessionTableTest, UnknownIdsAreNotFound) {
    auto session = table.Open(kDuration);
    EXPECT_EQ(table.Use("1.2"), nullptr);
    EXPECT_EQ(table.Use(""), nullptr);
    // The id is random, so the fixed one is swapped for another in the unlikely case that it was
    // drawn.
    const std::string other = session->SessionName() == "1.2.3" ? "3.2.1" : "1.2.3";
    EXPECT_EQ(table.Use(other), nullptr);
}

TEST_F(SessionTableTest, ASessionIdleForLongerThanItsDurationIsRefusedAsExpired) {
    auto session = table.Open(kDuration);
    now += kDuration;
    EXPECT_NE(table.Use(session->SessionName()), nullptr); // exactly the duration: still valid
    // The Use above restarted the idle time, so the session is now idle for one unit more than its
    // duration, the smallest excess that is refused.
    now += kDuration + 1;
    EXPECT_EQ(table.Use(session->SessionName()), nullptr);
    EXPECT_EQ(session->Status(), TDSSessionStatus::Expired);
    EXPECT_EQ(table.Count(), 1u); // gone only with the next check
    now += kDuration;
    EXPECT_EQ(table.Use(session->SessionName()), nullptr);
}

TEST_F(SessionTableTest, RemovedSessionsAreGoneWithTheirStatus) {
    auto session = table.Open(kDuration);
    EXPECT_TRUE(table.Remove(*session, TDSSessionStatus::Closed));
    // The second removal finds nothing and reports false, so a caller can tell whether it was the
    // one that ended the session.
    EXPECT_FALSE(table.Remove(*session, TDSSessionStatus::Closed));
    EXPECT_EQ(session->Status(), TDSSessionStatus::Closed);
    EXPECT_EQ(table.Use(session->SessionName()), nullptr);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.NextCheckDue(), std::nullopt);
}

TEST_F(SessionTableTest, ChecksRemoveIdleSessionsAndRescheduleUsedOnes) {
    std::vector<std::int64_t> announced;
    table.OnEarliestCheckChanged = [&](std::int64_t due) { announced.push_back(due); };
    const std::int64_t opened = now;
    auto idle = table.Open(kDuration);
    now += 100;
    auto used = table.Open(kDuration);
    // With the clock at 1000, the first check is due at 1201000 and the second session's at
    // 1201100. The later one does not change the earliest time, so the hook stays silent.
    EXPECT_EQ(announced, std::vector<std::int64_t>{opened + kDuration}); // only the first became the earliest
    EXPECT_EQ(table.NextCheckDue(), opened + kDuration);

    now = opened + kDuration / 2;
    EXPECT_NE(table.Use(used->SessionName()), nullptr);
    EXPECT_EQ(table.RunDueChecks(now), opened + kDuration); // nothing due yet

    // First check of `idle`: idle for exactly its duration, so it stays.
    now = opened + kDuration;
    // `idle` gets its next check a full duration later, at 2401000, which leaves the check of
    // `used` at 1201100 as the earliest.
    EXPECT_EQ(table.RunDueChecks(now), opened + 100 + kDuration);
    EXPECT_EQ(table.Count(), 2u);
    // First check of `used`: used half-way, so it gets a second check.
    now = opened + 100 + kDuration;
    // `used` was last used at 601000 and has been idle for 600100, well within 1200000. Its next
    // check goes to 2401100, behind that of `idle` at 2401000.
    EXPECT_EQ(table.RunDueChecks(now), opened + 2 * kDuration);
    // Second check of `idle`: idle too long now, terminated and removed.
    now = opened + 2 * kDuration;
    EXPECT_EQ(table.RunDueChecks(now), opened + 100 + 2 * kDuration);
    EXPECT_EQ(idle->Status(), TDSSessionStatus::Terminated);
    EXPECT_EQ(table.Find(idle->SessionName()), nullptr);
    EXPECT_EQ(table.Find(used->SessionName()), used);
    // `used` was last used at half the duration: its second check removes it.
    now = opened + 100 + 2 * kDuration;
    // Idle since 601000, `used` has reached 1800100 at 2401100. With the last session gone there
    // is no check left to report.
    EXPECT_EQ(table.RunDueChecks(now), std::nullopt);
    EXPECT_EQ(table.Count(), 0u);
}

TEST_F(SessionTableTest, AShorterDurationIsCheckedFirst) {
    auto longer = table.Open(kDuration);
    std::vector<std::int64_t> announced;
    // Set after the first Open, so only the announcement caused by the shorter session is
    // recorded.
    table.OnEarliestCheckChanged = [&](std::int64_t due) { announced.push_back(due); };
    auto shorter = table.Open(1000);
    EXPECT_EQ(announced, std::vector<std::int64_t>{now + 1000});
    now += 1001;
    // The clock stands at 2001, and subtracting 1001 gives back the opening time 1000. The next
    // check is thus the longer session's, at 1201000.
    EXPECT_EQ(table.RunDueChecks(now), now - 1001 + kDuration);
    EXPECT_EQ(shorter->Status(), TDSSessionStatus::Terminated);
    EXPECT_EQ(longer->Status(), TDSSessionStatus::Active);
}

TEST_F(SessionTableTest, TheBoundEndsTheLeastRecentlyUsedSession) {
    // The clock does not move in this test, so the order of last use must come from the order of
    // the calls and cannot rest on timestamps.
    TDSSessionTable small([this] { return now.load(); }, 3);
    ASSERT_EQ(small.ShardCount(), 1u);
    auto a = small.Open(kDuration);
    auto b = small.Open(kDuration);
    auto c = small.Open(kDuration);
    ASSERT_NE(small.Use(a->SessionName()), nullptr); // b is now the least recently used
    auto d = small.Open(kDuration);
    EXPECT_EQ(small.Count(), 3u);
    EXPECT_EQ(b->Status(), TDSSessionStatus::Terminated);
    EXPECT_EQ(small.Use(b->SessionName()), nullptr);
    for (auto &kept : {a, c, d})
        EXPECT_EQ(small.Use(kept->SessionName()), kept);

    // Lowering the bound ends the surplus at once, without waiting for another Open or a check.
    small.SetMaxSessions(1); // uses ran a, c, d: d stays
    EXPECT_EQ(small.Count(), 1u);
    EXPECT_EQ(small.Find(d->SessionName()), d);
    EXPECT_EQ(a->Status(), TDSSessionStatus::Terminated);
}

TEST_F(SessionTableTest, AShardedTableKeepsItsBoundAndEndsTheOldestUnusedSessions) {
    const std::size_t bound = TDSSessionTable::kShardedFrom;
    TDSSessionTable large([this] { return now.load(); }, bound);
    ASSERT_EQ(large.ShardCount(), TDSSessionTable::kShards);
    EXPECT_EQ(large.MaxSessions(), bound);
    std::vector<std::shared_ptr<TDSRESTSession>> opened;
    for (std::size_t i = 0; i < bound; ++i)
        opened.push_back(large.Open(kDuration));
    ASSERT_NE(large.Use(opened[0]->SessionName()), nullptr);

    // One more per shard: the least recently used sessions are the ones that
    // end, and the one just used is not among them.
    std::vector<std::shared_ptr<TDSRESTSession>> more;
    for (std::uint32_t i = 0; i < TDSSessionTable::kShards; ++i)
        more.push_back(large.Open(kDuration));
    EXPECT_EQ(large.Count(), bound);
    EXPECT_EQ(opened[0]->Status(), TDSSessionStatus::Active);
    // As many sessions end as were opened beyond the bound. opened[0] is spared because it was
    // used, so the range runs from 1 to kShards inclusive.
    for (std::size_t i = 1; i <= TDSSessionTable::kShards; ++i)
        EXPECT_EQ(opened[i]->Status(), TDSSessionStatus::Terminated) << i;
    // A sample with a step of 97 stands for the rest, enough to notice sessions ended out of turn.
    for (std::size_t i = TDSSessionTable::kShards + 1; i < bound; i += 97)
        EXPECT_EQ(large.Find(opened[i]->SessionName()), opened[i]) << i;
    for (auto &session : more)
        EXPECT_EQ(large.Use(session->SessionName()), session);

    large.SetMaxSessions(40);
    EXPECT_EQ(large.MaxSessions(), 40u);
    EXPECT_EQ(large.Count(), 40u);
    // These were opened last and have been used, so they must outlast the many older sessions that
    // were never used when the bound drops to 40.
    for (auto &session : more)
        EXPECT_EQ(large.Find(session->SessionName()), session);
}

TEST_F(SessionTableTest, SessionsNeverUsedEndBeforeSessionsInUse) {
    TDSSessionTable small([this] { return now.load(); }, 3);
    auto a = small.Open(kDuration);
    auto b = small.Open(kDuration);
    ASSERT_NE(small.Use(a->SessionName()), nullptr);
    ASSERT_NE(small.Use(b->SessionName()), nullptr);
    // By plain recency `a` would be the next to go. Because `c` was never used it goes first, and
    // `d` follows for the same reason when `e` is opened.
    auto c = small.Open(kDuration); // never used, and the most recent
    auto d = small.Open(kDuration);
    EXPECT_EQ(c->Status(), TDSSessionStatus::Terminated);
    auto e = small.Open(kDuration);
    EXPECT_EQ(d->Status(), TDSSessionStatus::Terminated);
    for (auto &kept : {a, b, e})
        EXPECT_EQ(small.Find(kept->SessionName()), kept);
    // With every session in use, the least recently used one goes.
    ASSERT_NE(small.Use(e->SessionName()), nullptr);
    // Every session has now been used, in the order b, e, a, so the next Open has no unused one to
    // end and takes `b`.
    ASSERT_NE(small.Use(a->SessionName()), nullptr);
    small.Open(kDuration);
    EXPECT_EQ(b->Status(), TDSSessionStatus::Terminated);
    EXPECT_EQ(small.Find(a->SessionName()), a);
}

TEST_F(SessionTableTest, AFloodWithoutSessionIdsNeverEndsASessionInUse) {
    // Between two uses of its session, the client sees five times the bound
    // of new sessions opened, in a table of one shard and in a sharded one.
    for (const std::size_t bound : {std::size_t{1000}, TDSSessionTable::kShardedFrom}) {
        SCOPED_TRACE(bound);
        TDSSessionTable table([this] { return now.load(); }, bound);
        auto client = table.Open(kDuration, "client");
        // This first use is what puts the client among the sessions in use; if merely opened, it
        // would be pushed out by the flood like the others.
        ASSERT_NE(table.Use(client->SessionName()), nullptr);
        for (std::size_t i = 1; i <= 200000; ++i) {
            table.Open(kDuration);
            // For a bound of 1000 the client returns after every 5000 opens. The second condition
            // adds a use at the very end, in case 200000 is not a multiple of the interval.
            if (i % (5 * bound) == 0 || i == 200000) {
                ASSERT_EQ(table.Use(client->SessionName()), client) << i;
            }
        }
        EXPECT_EQ(table.Count(), bound);
    }
}

TEST_F(SessionTableTest, ASessionKeepsTheStartOfALongUserName) {
    // The two bytes \xC3\xA9 are one UTF-8 character, and only the first of them would fit in the
    // last free byte. The cut must fall before the character, so the kept name is one byte shorter
    // than the limit.
    const std::string longName = std::string(TDSRESTSession::kUserNameBytes - 1, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(table.Open(kDuration, longName)->UserName(),
              std::string(TDSRESTSession::kUserNameBytes - 1, 'a')); // not half a character
    // A name of exactly the limit is kept whole, so no byte is set aside for a terminator.
    const std::string fits(TDSRESTSession::kUserNameBytes, 'b');
    EXPECT_EQ(table.Open(kDuration, fits)->UserName(), fits);
    EXPECT_EQ(table.Open(kDuration, std::string(3000, 'c'))->UserName(),
              std::string(TDSRESTSession::kUserNameBytes, 'c'));
}

TEST_F(SessionTableTest, TerminateAllEndsEverySession) {
    std::vector<std::shared_ptr<TDSRESTSession>> sessions;
    for (int i = 0; i < 10; ++i)
        sessions.push_back(table.Open(kDuration));
    table.TerminateAll();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.NextCheckDue(), std::nullopt);
    for (auto &s : sessions)
        EXPECT_EQ(s->Status(), TDSSessionStatus::Terminated);
}

TEST_F(SessionTableTest, IdsAreUniqueUnderConcurrentOpens) {
    // Raised far above the 16000 sessions opened here, so that the bound ends none of them and the
    // final count is exact.
    table.SetMaxSessions(1000000);
    std::vector<std::thread> threads;
    std::mutex lock;
    std::set<std::string> names;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto session = table.Open(kDuration);
                auto again = table.Use(session->SessionName());
                EXPECT_EQ(again, session);
                // Guards only the test's own set; Open and Use run outside it, so the threads
                // really do meet in the table.
                std::lock_guard guard(lock);
                names.insert(session->SessionName());
            }
        });
    for (auto &thread : threads)
        thread.join();
    // 8 threads open 2000 sessions each. An id given out twice would make the set smaller than
    // 16000.
    EXPECT_EQ(names.size(), 16000u);
    EXPECT_EQ(table.Count(), 16000u);
}

TEST_F(SessionTableTest, IdsSpreadOverTheWholeRange) {
    // Each part draws from 0..999999: over many sessions, every part sees
    // both small and large values.
    std::uint32_t low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    for (int i = 0; i < 2000; ++i) {
        auto session = table.Open(kDuration);
        const std::string name = session->SessionName();
        std::size_t first = name.find('.'), second = name.find('.', first + 1);
        const std::uint32_t parts[3] = {
            static_cast<std::uint32_t>(std::stoul(name.substr(0, first))),
            static_cast<std::uint32_t>(std::stoul(name.substr(first + 1, second - first - 1))),
            static_cast<std::uint32_t>(std::stoul(name.substr(second + 1)))};
        for (int p = 0; p < 3; ++p) {
            ASSERT_LT(parts[p], 1000000u);
            // Values below 100000 are a tenth of the range, so 2000 sessions give about 200 of
            // them with a standard deviation near 13. The limit of 100 lies more than seven
            // deviations lower, so chance will practically never fail the test, while an id part
            // confined to a narrow range will.
            low[p] += parts[p] < 100000;
            high[p] += parts[p] >= 900000;
        }
    }
    for (int p = 0; p < 3; ++p) {
        EXPECT_GT(low[p], 100u) << p; // about 200 expected
        EXPECT_GT(high[p], 100u) << p;
    }
}

} // namespace
} // namespace ostrel::rest
