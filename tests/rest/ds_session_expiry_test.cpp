#include <rest/sessions/dbx_scheduler.h>
#include <rest/sessions/ds_session_manager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <thread>

namespace ostrel::rest {
namespace {

constexpr std::int64_t kDuration = 1200000;

// Waits for a condition that another thread makes true; false after 20 s.
bool Eventually(const std::function<bool()> &condition) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        if (condition())
            return true;
    return condition();
}

bool ThreadNamed(const std::string &name) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (dirent *entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = true;
    }
    closedir(tasks);
    return found;
}

class ExpiryTest : public ::testing::Test {
protected:
    void Advance(std::int64_t ms) {
        now += ms;
        scheduler->ClockChanged();
    }

    std::atomic<std::int64_t> now{1000000};
    std::shared_ptr<TDBXScheduler> scheduler = std::make_shared<TDBXScheduler>(
        [this] { return TDBXScheduler::TTimePoint(std::chrono::milliseconds(now.load())); });
    TDSSessionManager manager{[this] { return now.load(); }, scheduler};
};

TEST_F(ExpiryTest, TheFirstSessionStartsTheSchedulerWithOneCheck) {
    EXPECT_FALSE(scheduler->ThreadRunning());
    manager.RESTSessions().Open(kDuration);
    manager.RESTSessions().Open(kDuration);
    EXPECT_TRUE(scheduler->ThreadRunning());
    EXPECT_EQ(scheduler->PendingCount(), 1u); // one pending run covers every session
}

TEST_F(ExpiryTest, ACheckRemovesAnIdleSession) {
    auto session = manager.RESTSessions().Open(kDuration);
    Advance(kDuration - 1);
    // Nothing due yet: the session stays, and one run is still pending.
    EXPECT_EQ(manager.RESTSessions().Count(), 1u);
    Advance(2);
    ASSERT_TRUE(Eventually([&] { return manager.RESTSessions().Count() == 0; }));
    EXPECT_EQ(session->Status(), TDSSessionStatus::Terminated);
    EXPECT_TRUE(Eventually([&] { return scheduler->PendingCount() == 0; }));
}

TEST_F(ExpiryTest, AUsedSessionGetsItsNextCheckAndGoesWhenIdleTooLong) {
    TDSSessionTable &sessions = manager.RESTSessions();
    auto session = sessions.Open(kDuration);
    Advance(kDuration / 2);
    ASSERT_NE(sessions.Use(session->SessionName()), nullptr);
    Advance(kDuration / 2); // the first check: used half a duration ago
    ASSERT_TRUE(Eventually([&] { return sessions.NextCheckDue() == now + kDuration; }));
    EXPECT_EQ(sessions.Count(), 1u);
    // The check sets its next time before it queues the event for it.
    EXPECT_TRUE(Eventually([&] { return scheduler->PendingCount() == 1u; }));
    Advance(kDuration); // the second check: idle for one and a half durations
    ASSERT_TRUE(Eventually([&] { return sessions.Count() == 0; }));
    EXPECT_EQ(session->Status(), TDSSessionStatus::Terminated);
}

TEST_F(ExpiryTest, AClosedSessionLeavesNoCheckBehind) {
    TDSSessionTable &sessions = manager.RESTSessions();
    auto first = sessions.Open(kDuration);
    sessions.Remove(*first, TDSSessionStatus::Closed);
    Advance(10);
    auto second = sessions.Open(kDuration);
    Advance(kDuration + 1); // past both checks: the second session is idle too long
    ASSERT_TRUE(Eventually([&] { return sessions.Count() == 0; }));
    EXPECT_EQ(second->Status(), TDSSessionStatus::Terminated);
    EXPECT_TRUE(Eventually([&] { return scheduler->PendingCount() == 0; }));
}

TEST(ExpiryThread, TerminationEndsTheSessionsThenStopsTheSchedulerThread) {
    TDBXScheduler::Create();
    TDSSessionManager::Create();
    auto session = TDSSessionManager::Instance()->RESTSessions().Open(kDuration);
    EXPECT_TRUE(TDBXScheduler::Instance()->ThreadRunning());
    EXPECT_TRUE(Eventually([] { return ThreadNamed("DBXSchedulerThr"); }));

    // The termination hook's order: the session manager, then the scheduler.
    EXPECT_TRUE(TDSSessionManager::Release());
    EXPECT_EQ(session->Status(), TDSSessionStatus::Terminated);
    EXPECT_TRUE(TDBXScheduler::Release());
    // A joined thread's entry in /proc may outlast the join by a moment.
    EXPECT_TRUE(Eventually([] { return !ThreadNamed("DBXSchedulerThr"); }));
    EXPECT_EQ(TDSSessionManager::Instance(), nullptr);
    EXPECT_EQ(TDBXScheduler::Instance(), nullptr);
}

} // namespace
} // namespace ostrel::rest
