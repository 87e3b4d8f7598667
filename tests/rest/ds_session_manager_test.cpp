/*
 * Checks the session manager's map of named sessions: adding, exact lookup, ending one or all, and
 * use from several threads. Sessions are CountingSession objects, which record how often they were
 * ended and can run a hook at that moment, so a test can throw or call back into the manager from
 * inside an ending. The last two tests work on the process-wide singleton; each of them creates it
 * and releases it again, because they share that state and expect to find it empty.
 */
#include <rest/sessions/ds_session_manager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::rest {
namespace {

// Counts first, then runs the base ending, then the hook. A hook that throws therefore leaves a
// session that is already counted and terminated.
class CountingSession : public TDSSession {
public:
    using TDSSession::TDSSession;
    void Terminate() override {
        ++terminations;
        TDSSession::Terminate();
        if (onTerminate)
            onTerminate();
    }
    std::atomic<int> terminations{0};
    std::function<void()> onTerminate;
};

std::shared_ptr<CountingSession> MakeSession(std::string name) {
    return std::make_shared<CountingSession>(std::move(name));
}

TEST(TDSSessionManager, FindsOpenSessionsByExactName) {
    TDSSessionManager manager;
    auto session = MakeSession("1.2.3");
    ASSERT_TRUE(manager.AddSession(session));
    EXPECT_EQ(manager.Session("1.2.3"), session);
    // The lookup must compare whole names: "1.2.30" merely begins with the stored "1.2.3".
    EXPECT_EQ(manager.Session("1.2.30"), nullptr);
    EXPECT_EQ(manager.Session(""), nullptr);
    EXPECT_EQ(manager.SessionCount(), 1u);
}

TEST(TDSSessionManager, RefusesASecondSessionOfTheSameNameAndNoSession) {
    TDSSessionManager manager;
    auto first = MakeSession("7.7.7");
    ASSERT_TRUE(manager.AddSession(first));
    EXPECT_FALSE(manager.AddSession(MakeSession("7.7.7")));
    EXPECT_FALSE(manager.AddSession(nullptr));
    // The refused newcomer must not replace the session that already holds the name.
    EXPECT_EQ(manager.Session("7.7.7"), first);
    EXPECT_EQ(manager.SessionCount(), 1u);
}

TEST(TDSSessionManager, TerminatingASessionRemovesItAndEndsItOnce) {
    TDSSessionManager manager;
    auto session = MakeSession("1.1.1");
    manager.AddSession(session);
    EXPECT_TRUE(manager.TerminateSession("1.1.1"));
    // The second call finds no entry and returns false without reaching the session, so its count
    // stays at 1.
    EXPECT_FALSE(manager.TerminateSession("1.1.1"));
    EXPECT_EQ(session->terminations, 1);
    EXPECT_TRUE(session->Terminated());
    EXPECT_EQ(manager.Session("1.1.1"), nullptr);
}

TEST(TDSSessionManager, TerminateAllEndsEverySessionEvenWhenOneFails) {
    TDSSessionManager manager;
    auto a = MakeSession("a"), b = MakeSession("b"), c = MakeSession("c");
    // The failure comes from the middle of three sessions, so whatever order the manager walks
    // them in, the test requires the others to be ended as well. The exception still reaches the
    // caller, but only after the map is empty.
    b->onTerminate = [] { throw std::runtime_error("b failed"); };
    for (auto &s : {a, b, c})
        manager.AddSession(s);
    EXPECT_THROW(manager.TerminateAllSessions(), std::runtime_error);
    EXPECT_EQ(a->terminations, 1);
    EXPECT_EQ(b->terminations, 1);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_EQ(manager.SessionCount(), 0u);
}

TEST(TDSSessionManager, ASessionEndingMayCallBackIntoTheManager) {
    TDSSessionManager manager;
    auto session = MakeSession("x");
    std::size_t countSeen = 99;
    // The hook sees 1, only "y", so "x" must leave the map before its Terminate runs. A manager
    // holding a non-recursive lock during that call would block here. The starting value 99 shows
    // whether the hook ran at all.
    session->onTerminate = [&] { countSeen = manager.SessionCount(); };
    manager.AddSession(session);
    manager.AddSession(MakeSession("y"));
    manager.TerminateSession("x");
    EXPECT_EQ(countSeen, 1u);
}

TEST(TDSSessionManager, ConcurrentOpeningAndEndingKeepsTheMapWhole) {
    TDSSessionManager manager;
    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The thread number in the name keeps the threads' sessions apart, so no
                // AddSession meets a duplicate.
                std::string name = std::to_string(t) + "." + std::to_string(i);
                manager.AddSession(MakeSession(name));
                EXPECT_NE(manager.Session(name), nullptr);
                if (i % 2 == 0)
                    manager.TerminateSession(name);
            }
        });
    for (auto &w : workers)
        w.join();
    // Each thread ends its even-numbered sessions, 100 of 200, so 8 * 200 / 2 = 800 remain.
    EXPECT_EQ(manager.SessionCount(), static_cast<std::size_t>(threads * perThread / 2));
}

TEST(TDSSessionManagerSingleton, ReleaseEndsEveryOpenSessionAndClearsTheReferenceOnce) {
    EXPECT_EQ(TDSSessionManager::Instance(), nullptr);
    EXPECT_FALSE(TDSSessionManager::Release()); // never created
    TDSSessionManager::Create();
    auto manager = TDSSessionManager::Instance();
    ASSERT_NE(manager, nullptr);
    TDSSessionManager::Create(); // a second Create keeps the one singleton
    EXPECT_EQ(TDSSessionManager::Instance(), manager);
    auto a = MakeSession("1.0.0"), b = MakeSession("2.0.0");
    manager->AddSession(a);
    manager->AddSession(b);

    EXPECT_TRUE(TDSSessionManager::Release());
    EXPECT_EQ(TDSSessionManager::Instance(), nullptr);
    EXPECT_EQ(a->terminations, 1);
    EXPECT_EQ(b->terminations, 1);
    // The local shared pointer keeps the manager alive after Release has dropped the singleton's
    // reference; by then its sessions are already ended and removed.
    EXPECT_EQ(manager->SessionCount(), 0u); // a holder may still use it

    EXPECT_FALSE(TDSSessionManager::Release());
    manager.reset();
    // Destroying the manager must not end the sessions a second time.
    EXPECT_EQ(a->terminations, 1);
}

TEST(TDSSessionManagerSingleton, AHeldCopyFollowsCreateAndRelease) {
    // One held object is kept across two create and release rounds. It must notice each change,
    // giving null after a release and the new manager after the next Create.
    TDSSessionManager::THeldInstance held;
    EXPECT_EQ(held.Current(), nullptr);
    TDSSessionManager::Create();
    const auto first = TDSSessionManager::Instance();
    EXPECT_EQ(held.Current(), first);
    EXPECT_EQ(held.Current(), first);

    ASSERT_TRUE(TDSSessionManager::Release());
    EXPECT_EQ(held.Current(), nullptr);
    TDSSessionManager::Create(); // a later load of the library
    const auto second = TDSSessionManager::Instance();
    // `first` still owns the old manager, so the new one cannot be placed at the same address and
    // the comparison is meaningful.
    EXPECT_NE(second, first);
    EXPECT_EQ(held.Current(), second);
    ASSERT_TRUE(TDSSessionManager::Release());
    EXPECT_EQ(held.Current(), nullptr);
}

} // namespace
} // namespace ostrel::rest
