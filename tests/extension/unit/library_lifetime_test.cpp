// The library's lifetime object linked in: start-up settings, the order of
// termination, and the singletons released exactly once.

#include "fake_ecb.h"
#include "process_threads.h"
#include "request_hold.h"

#include <app/web_module_unit1.h>
#include <ostrel_helper_library.h>
#include <platform/com_mode.h>
#include <platform/module_file_name.h>
#include <rest/sessions/dbx_scheduler.h>
#include <rest/sessions/ds_session_manager.h>
#include <terminate_threads.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeEcb;
using testing::RequestHold;

// Builds library objects for different host facts and checks what exists before, during and after
// their lives. The constructor brings up the session manager and the scheduler,
// GetExtensionVersion creates the pool where the host allows one, and the first accepted request
// starts its workers. TerminateExtension then closes the gate, drains, calls OnTerminate and stops
// the workers, while destruction alone must release the singletons too. Those singletons and the
// named threads belong to the whole process, so a test has to leave none behind for the next one.
THostFacts PoolHost() {
    return THostFacts{};
}
THostFacts HttpdHost() {
    THostFacts facts;
    facts.hostIsHttpd = true;
    return facts;
}

// Counts into a counter owned by the test, which can still be read once the session is gone. The
// counter is held by reference and must outlive the library that ends the session.
class CountingSession : public rest::TDSSession {
public:
    explicit CountingSession(std::atomic<int> &terminations) : TDSSession("1.2.3"), terminations_(terminations) {}
    void Terminate() override {
        ++terminations_;
        TDSSession::Terminate();
    }

private:
    std::atomic<int> &terminations_;
};

TEST(LibraryLifetime, LoadBuildsTheSingletonsAndRunsTheStartUp) {
    // A value other than the expected one, so the later check passes only if loading wrote the
    // flag.
    platform::CoInitFlags = -1;
    ASSERT_EQ(rest::TDSSessionManager::Instance(), nullptr);
    ASSERT_EQ(rest::TDBXScheduler::Instance(), nullptr);
    {
        // The inner block destroys the library before the last two checks, which look at the state
        // after unloading.
        TOstrelHelperLibrary library(PoolHost());
        EXPECT_NE(rest::TDSSessionManager::Instance(), nullptr);
        EXPECT_NE(rest::TDBXScheduler::Instance(), nullptr);
        EXPECT_EQ(platform::CoInitFlags.load(), platform::COINIT_MULTITHREADED);

        web::TISAPIApplication &application = library.Application();
        ASSERT_TRUE(application.WebModuleClass());
        // The first call returns the factory, the second makes a module. That module is a
        // temporary, gone at the end of the statement, and the counts below expect it to be in
        // neither list.
        EXPECT_NE(dynamic_cast<TWebModule1 *>(application.WebModuleClass()().get()), nullptr);
        ASSERT_TRUE(application.OnTerminate);
        // target() gives null unless the hook holds a plain function pointer, so this must pass
        // before the next line dereferences it.
        ASSERT_NE(application.OnTerminate.target<void (*)()>(), nullptr);
        EXPECT_EQ(*application.OnTerminate.target<void (*)()>(), &TerminateThreads);
        EXPECT_TRUE(application.Title.empty());
        EXPECT_EQ(application.ExtensionFileName(), platform::ModuleFileName());
        EXPECT_EQ(application.RequestHandler().MaxConnections, 32);
        EXPECT_TRUE(application.RequestHandler().CacheConnections);
        // No module instance exists after loading.
        EXPECT_EQ(application.RequestHandler().ActiveCount() + application.RequestHandler().InactiveCount(), 0u);

        EXPECT_TRUE(library.PoolMode());
        EXPECT_EQ(library.NumberOfThreads(), 25);
        EXPECT_FALSE(library.HasThreadPool());
    }
    EXPECT_EQ(rest::TDSSessionManager::Instance(), nullptr);
    EXPECT_EQ(rest::TDBXScheduler::Instance(), nullptr);
}

TEST(LibraryLifetime, AnnouncingCreatesThePoolOnlyInPoolMode) {
    struct Case {
        THostFacts host;
        bool pool;
    } cases[] = {
        {PoolHost(), true}, {HttpdHost(), false}, {THostFacts{1, false}, false}, // not the NT family
    };
    for (const Case &c : cases) {
        // A fresh library for each case: its destructor clears the singletons before the next one
        // is built.
        TOstrelHelperLibrary library(c.host);
        EXPECT_EQ(library.PoolMode(), c.pool);
        HSE_VERSION_INFO info{};
        EXPECT_EQ(library.GetExtensionVersion(&info), TRUE);
        EXPECT_EQ(library.HasThreadPool(), c.pool);
        EXPECT_FALSE(library.ThreadPoolRunning()); // not before the first request
        EXPECT_EQ(library.GetExtensionVersion(nullptr), FALSE);
    }
}

TEST(LibraryLifetime, TerminationDrainsThenRunsTheHookThenStopsTheWorkers) {
    RequestHold hold;
    // A deque leaves its elements in place as it grows, so the control block pointers already
    // handed over stay valid. Declared before the library, the requests also outlive it.
    std::deque<FakeEcb> requests;
    TOstrelHelperLibrary library(PoolHost());
    ASSERT_EQ(library.GetExtensionVersion(nullptr), FALSE); // the pool exists all the same
    ASSERT_TRUE(library.HasThreadPool());

    for (int i = 0; i < 30; ++i) {
        requests.emplace_back();
        requests.back().PathInfo("/foo");
        if (i < 25)
            hold.Attach(requests.back());
        ASSERT_EQ(library.HttpExtensionProc(&requests.back().Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    }
    // With 25 workers and 25 held requests every worker is busy, so the other 5 requests stay
    // queued until the release.
    hold.WaitUntilHeld(25);

    // What the hook finds when it runs.
    struct Seen {
        // Each starting value differs from what is expected later, so a hook that did not run
        // cannot pass for one that did.
        std::size_t inside = 99;
        int answered = 0;
        bool poolRunning = false;
        std::size_t workers = 0;
        int hookCalls = 0;
    } seen;
    web::TISAPIApplication &application = library.Application();
    // Takes the place of the hook set at loading, so it calls TerminateThreads itself, after
    // recording what it found.
    application.OnTerminate = [&] {
        ++seen.hookCalls;
        seen.inside = application.Requests().Inside();
        for (FakeEcb &ecb : requests)
            seen.answered += ecb.Captured().doneCalls;
        seen.poolRunning = library.ThreadPoolRunning();
        seen.workers = testing::ThreadsNamed(testing::kWorkerThreadName);
        TerminateThreads();
    };

    BOOL result = FALSE;
    // Needs its own thread: the call blocks while requests are held, and this thread has to
    // release them.
    std::thread terminating([&] { result = library.TerminateExtension(0); });
    // Termination closes the gate first; a generous limit keeps a fault from hanging the test.
    auto limit = std::chrono::steady_clock::now() + 30s;
    while (!application.Requests().Closed() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    if (!application.Requests().Closed()) {
        // FAIL returns from the test, and destroying a thread not yet joined would end the
        // process, so release and join come first.
        hold.Release();
        terminating.join();
        FAIL() << "termination did not close the gate";
    }
    FakeEcb refused;
    EXPECT_EQ(library.HttpExtensionProc(&refused.Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(seen.hookCalls, 0); // held requests keep the hook waiting
    hold.Release();
    // After the join, result and seen can be read without a lock.
    terminating.join();

    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(seen.hookCalls, 1);
    EXPECT_EQ(seen.inside, 0u);
    // The 25 held and the 5 queued: closing the gate refuses new requests but drops none already
    // accepted.
    EXPECT_EQ(seen.answered, 30);
    EXPECT_TRUE(seen.poolRunning);
    EXPECT_EQ(seen.workers, 25u);
    EXPECT_FALSE(library.HasThreadPool());
    EXPECT_EQ(testing::ThreadsNamed(testing::kWorkerThreadName), 0u);
    EXPECT_EQ(rest::TDSSessionManager::Instance(), nullptr);
    EXPECT_EQ(rest::TDBXScheduler::Instance(), nullptr);
    EXPECT_TRUE(refused.Captured().callbackThreads.empty());
}

TEST(LibraryLifetime, FailingHookStillStopsTheWorkers) {
    TOstrelHelperLibrary library(PoolHost());
    library.GetExtensionVersion(nullptr);
    FakeEcb ecb;
    ecb.PathInfo("/foo");
    // Workers start with the first request; without one, the final check for zero worker threads
    // would prove nothing.
    ASSERT_EQ(library.HttpExtensionProc(&ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    ASSERT_TRUE(ecb.WaitDone());
    library.Application().OnTerminate = [] { throw std::runtime_error("hook failed"); };
    EXPECT_EQ(library.TerminateExtension(0), TRUE);
    EXPECT_FALSE(library.HasThreadPool());
    EXPECT_EQ(testing::ThreadsNamed(testing::kWorkerThreadName), 0u);
}

TEST(LibraryLifetime, TheSessionCountIsTheOpenRESTSessionsUntilTheyAreReleased) {
    TOstrelHelperLibrary library(HttpdHost());
    const auto &count = library.Application().OnCountSessions;
    ASSERT_TRUE(count);
    EXPECT_EQ(count(), 0u);
    rest::TDSSessionTable &sessions = rest::TDSSessionManager::Instance()->RESTSessions();
    const auto first = sessions.Open(1200000);
    sessions.Open(1200000);
    EXPECT_EQ(count(), 2u);
    sessions.Remove(*first, rest::TDSSessionStatus::Closed);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(library.TerminateExtension(0), TRUE);
    // The callback must still be callable once termination has released the session manager, and
    // then reports zero.
    EXPECT_EQ(count(), 0u);
}

TEST(LibraryLifetime, SingletonsAreReleasedExactlyOnceWithOrWithoutTermination) {
    for (bool terminate : {true, false}) {
        SCOPED_TRACE(terminate ? "terminated, then unloaded" : "unloaded only");
        std::atomic<int> terminations{0};
        {
            TOstrelHelperLibrary library(PoolHost());
            ASSERT_TRUE(
                rest::TDSSessionManager::Instance()->AddSession(std::make_shared<CountingSession>(terminations)));
            // The long delay keeps the event from falling due during the test; only the thread it
            // starts matters.
            rest::TDBXScheduler::Instance()->AddEvent([] {}, 20min); // starts its thread
            ASSERT_EQ(testing::ThreadsNamed(testing::kSchedulerThreadName), 1u);
            if (terminate) {
                EXPECT_EQ(library.TerminateExtension(0), TRUE);
                EXPECT_EQ(terminations, 1);
                EXPECT_EQ(testing::ThreadsNamed(testing::kSchedulerThreadName), 0u);
                EXPECT_EQ(rest::TDSSessionManager::Instance(), nullptr);
                EXPECT_EQ(rest::TDBXScheduler::Instance(), nullptr);
            }
        } // unload
        // When terminated first, the count was already 1 and unloading must not raise it to 2;
        // otherwise unloading itself takes it from 0 to 1.
        EXPECT_EQ(terminations, 1);
        EXPECT_EQ(testing::ThreadsNamed(testing::kSchedulerThreadName), 0u);
        EXPECT_EQ(rest::TDSSessionManager::Instance(), nullptr);
        EXPECT_EQ(rest::TDBXScheduler::Instance(), nullptr);
    }
}

TEST(LibraryLifetime, ControlBlockSmallerThanTheKnownOneIsRefusedInBothModes) {
    for (THostFacts host : {PoolHost(), HttpdHost()}) {
        TOstrelHelperLibrary library(host);
        // The null argument makes the call fail but still creates the pool in pool mode, so the
        // last check shows that a refused request does not start it.
        library.GetExtensionVersion(nullptr);
        FakeEcb ecb;
        ecb.Ecb().cbSize = 0;
        EXPECT_EQ(library.HttpExtensionProc(&ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
        EXPECT_TRUE(ecb.Captured().callbackThreads.empty());
        EXPECT_FALSE(library.ThreadPoolRunning());
    }
}

} // namespace
} // namespace ostrel::app
