// The worker pool with the real web module, without loading the library:
// queue order at stop, the stop time-out, entries taken after the
// termination hook began, and the InitCOM setting.

#include "fake_ecb.h"
#include "process_threads.h"
#include "request_hold.h"

#include <app/web_module_unit1.h>
#include <platform/com_mode.h>
#include <web/isapi_application.h>
#include <web/isapi_thread_pool.h>

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace ostrel::web {
namespace {

using namespace std::chrono_literals;
using testing::FakeEcb;
using testing::RequestHold;

class ThreadPoolTest : public ::testing::Test {
protected:
    ThreadPoolTest() {
        application->SetWebModuleClass([] { return app::NewWebModule1(); });
    }
    FakeEcb &Request() {
        requests.emplace_back();
        requests.back().PathInfo("/foo");
        return requests.back();
    }
    // Drops the test's own reference and waits for the last holder, a worker
    // as it ends, to free the application.
    bool WaitUntilApplicationFreed() {
        application.reset();
        return freed.get_future().wait_for(30s) == std::future_status::ready;
    }

    // Declared first so that it outlives every request that waits on it.
    RequestHold hold;
    std::promise<void> freed;
    std::shared_ptr<TISAPIApplication> application{new TISAPIApplication, [this](TISAPIApplication *ending) {
                                                       delete ending;
                                                       freed.set_value();
                                                   }};
    std::deque<FakeEcb> requests;
};

TEST_F(ThreadPoolTest, QueueIsCreatedWithOnePerProcessorConcurrencyOnTheFirstRequest) {
    TISAPIThreadPool pool(application, false, 3);
    EXPECT_FALSE(pool.Running());
    EXPECT_EQ(pool.WorkerCount(), 0u);
    EXPECT_EQ(pool.QueueConcurrency(), 0u);
    FakeEcb &ecb = Request();
    EXPECT_EQ(pool.HttpExtensionProc(ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    EXPECT_TRUE(pool.Running());
    EXPECT_EQ(pool.WorkerCount(), 3u);
    unsigned processors = std::thread::hardware_concurrency();
    EXPECT_EQ(pool.QueueConcurrency(), processors ? processors : 1u);
    ASSERT_TRUE(ecb.WaitDone());
}

TEST_F(ThreadPoolTest, EntriesQueuedBeforeTheStopAreProcessedFirst) {
    std::optional<TISAPIThreadPool> pool(std::in_place, application, false, 1);
    FakeEcb &busy = Request();
    hold.Attach(busy);
    ASSERT_EQ(pool->HttpExtensionProc(busy.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    hold.WaitUntilHeld(1);
    FakeEcb &queued1 = Request();
    FakeEcb &queued2 = Request();
    ASSERT_EQ(pool->HttpExtensionProc(queued1.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    ASSERT_EQ(pool->HttpExtensionProc(queued2.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    std::thread stopping([&] { pool.reset(); });
    hold.Release();
    stopping.join();
    for (FakeEcb *ecb : {&busy, &queued1, &queued2}) {
        FakeEcb::Reply reply = ecb->Captured();
        EXPECT_EQ(reply.events, (std::vector<std::string>{"redirect", "done"}));
    }
    EXPECT_EQ(testing::ThreadsNamed(testing::kWorkerThreadName), 0u);
}

TEST_F(ThreadPoolTest, StuckWorkerDoesNotHoldUpTheStopAndUntakenEntriesAreEnded) {
    std::optional<TISAPIThreadPool> pool(std::in_place, application, false, 1, 20ms);
    FakeEcb &stuck = Request();
    hold.Attach(stuck);
    ASSERT_EQ(pool->HttpExtensionProc(stuck.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    hold.WaitUntilHeld(1);
    FakeEcb &untaken = Request();
    ASSERT_EQ(pool->HttpExtensionProc(untaken.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));

    pool.reset(); // returns although its one worker is still busy
    EXPECT_EQ(untaken.Captured().events, std::vector<std::string>{"done"}); // ended, never processed
    EXPECT_EQ(stuck.Captured().doneCalls, 0);

    hold.Release(); // the worker finishes its request and then ends on its own
    ASSERT_TRUE(stuck.WaitDone());
    EXPECT_EQ(stuck.Captured().events, (std::vector<std::string>{"redirect", "done"}));
    ASSERT_TRUE(WaitUntilApplicationFreed());
    EXPECT_TRUE(testing::WaitUntilNoThreadNamed(testing::kWorkerThreadName));
}

TEST_F(ThreadPoolTest, WorkerLetGoAtTheStopKeepsTheApplicationItServesUntilItEnds) {
    std::optional<TISAPIThreadPool> pool(std::in_place, application, false, 1, 20ms);
    FakeEcb &stuck = Request();
    hold.Attach(stuck);
    ASSERT_EQ(pool->HttpExtensionProc(stuck.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    hold.WaitUntilHeld(1);
    pool.reset();
    // The owner lets go of the application, as the library's unload does,
    // while the worker is still inside its web module.
    std::weak_ptr<TISAPIApplication> served = application;
    application.reset();
    EXPECT_FALSE(served.expired());

    hold.Release(); // the worker returns its module to the application's pool and answers
    ASSERT_TRUE(stuck.WaitDone());
    EXPECT_EQ(stuck.Captured().events, (std::vector<std::string>{"redirect", "done"}));
    EXPECT_TRUE(WaitUntilApplicationFreed());
}

TEST_F(ThreadPoolTest, EntryTakenOnceTheTerminationHookBeganIsEndedUnprocessed) {
    TISAPIThreadPool pool(application, false, 1);
    FakeEcb &busy = Request();
    hold.Attach(busy);
    ASSERT_EQ(pool.HttpExtensionProc(busy.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    hold.WaitUntilHeld(1);
    FakeEcb &late = Request();
    ASSERT_EQ(pool.HttpExtensionProc(late.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    application->Terminate();
    hold.Release();
    ASSERT_TRUE(late.WaitDone());
    EXPECT_EQ(late.Captured().events, std::vector<std::string>{"done"});
    EXPECT_EQ(late.Captured().callbackThreads.size(), 1u); // the done call and nothing else
}

TEST_F(ThreadPoolTest, DiscardingEndsQueuedEntriesUnprocessedAndLetsRunningOnesFinish) {
    std::optional<TISAPIThreadPool> pool(std::in_place, application, false, 1);
    FakeEcb &running = Request();
    hold.Attach(running);
    ASSERT_EQ(pool->HttpExtensionProc(running.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    hold.WaitUntilHeld(1);
    FakeEcb &queued = Request();
    ASSERT_EQ(pool->HttpExtensionProc(queued.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    pool->DiscardQueued();
    hold.Release();
    pool.reset();
    EXPECT_EQ(running.Captured().events, (std::vector<std::string>{"redirect", "done"}));
    EXPECT_EQ(queued.Captured().events, std::vector<std::string>{"done"});
}

TEST_F(ThreadPoolTest, ClosedGateRefusesWithoutStartingThePool) {
    TISAPIThreadPool pool(application, false, 2);
    application->Requests().CloseAndDrain(0ms);
    FakeEcb &ecb = Request();
    EXPECT_EQ(pool.HttpExtensionProc(ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_FALSE(pool.Running());
    EXPECT_TRUE(ecb.Captured().callbackThreads.empty());
}

TEST_F(ThreadPoolTest, InitCOMDecidesWhetherEachWorkerInitialisesCOM) {
    struct Case {
        bool initCOM;
        int coInitFlags;
        platform::ComThreadRecord expected;
    } cases[] = {
        {false, 0, {-1, 0}},
        {true, -1, {platform::COINIT_MULTITHREADED, 1}}, // unset means multithreaded
        {true, platform::COINIT_APARTMENTTHREADED, {platform::COINIT_APARTMENTTHREADED, 1}},
    };
    for (const Case &c : cases) {
        platform::CoInitFlags = c.coInitFlags;
        std::optional<platform::ComThreadRecord> seen;
        {
            TISAPIThreadPool pool(application, c.initCOM, 1);
            EXPECT_EQ(pool.InitCOM(), c.initCOM);
            FakeEcb &ecb = Request();
            ecb.OnServerVariable([&](const std::string &name) {
                if (name == "REMOTE_ADDR")
                    seen = platform::CurrentComThreadRecord();
            });
            ASSERT_EQ(pool.HttpExtensionProc(ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
            ASSERT_TRUE(ecb.WaitDone());
        }
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->mode, c.expected.mode) << c.initCOM;
        EXPECT_EQ(seen->openCount, c.expected.openCount) << c.initCOM;
    }
    platform::CoInitFlags = -1;
}

} // namespace
} // namespace ostrel::web
