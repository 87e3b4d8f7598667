// Termination and unloading, through the exports of a loaded copy.

#include "fake_ecb.h"
#include "loaded_extension.h"
#include "process_threads.h"
#include "request_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

namespace ostrel::testing {
namespace {

TEST(Lifecycle, TerminateReturnsTrueForAnyFlagsStopsTheWorkersAndTheLibraryUnloads) {
    // Counted before the load: the scheduler's thread runs from the load on.
    const std::size_t before = ThreadCount();
    LoadedExtension extension;
    for (DWORD flags : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flags);
        // Every load starts afresh: the pool comes up again and answers.
        if (!extension.Loaded())
            extension.Load();
        ASSERT_EQ(extension.Announce(), TRUE);
        auto ecb = FakeEcb::ForPath("/foo");
        ASSERT_EQ(extension.HttpExtensionProc(&ecb->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
        ASSERT_TRUE(ecb->WaitDone());
        EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 25u);

        EXPECT_EQ(extension.TerminateExtension(flags), TRUE);
        EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 0u);
        EXPECT_EQ(ThreadCount(), before);

        auto late = FakeEcb::ForPath("/foo");
        EXPECT_EQ(extension.HttpExtensionProc(&late->Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
        EXPECT_TRUE(late->Captured().callbackThreads.empty());

        EXPECT_TRUE(extension.Unload()) << "the library stayed loaded";
    }
}

TEST(Lifecycle, QueuedRequestsAreAnsweredBeforeTerminationEndsAndLaterOnesAreRefused) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    RequestHold hold;
    std::deque<std::unique_ptr<FakeEcb>> accepted;
    // Every worker busy, and more requests waiting in the queue behind them.
    for (int i = 0; i < 25; ++i) {
        accepted.push_back(FakeEcb::ForPath("/foo"));
        hold.Attach(*accepted.back());
        ASSERT_EQ(extension.HttpExtensionProc(&accepted.back()->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    }
    hold.WaitUntilHeld(25);
    for (int i = 0; i < 10; ++i) {
        accepted.push_back(FakeEcb::ForPath("/foo"));
        ASSERT_EQ(extension.HttpExtensionProc(&accepted.back()->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    }

    BOOL terminated = FALSE;
    std::thread terminating([&] { terminated = extension.TerminateExtension(0); });
    // Until termination has begun requests are still accepted; from then on refused.
    std::unique_ptr<FakeEcb> refused;
    for (;;) {
        auto probe = FakeEcb::ForPath("/foo");
        DWORD status = extension.HttpExtensionProc(&probe->Ecb());
        if (status == static_cast<DWORD>(HSE_STATUS_ERROR)) {
            refused = std::move(probe);
            break;
        }
        ASSERT_EQ(status, static_cast<DWORD>(HSE_STATUS_PENDING));
        accepted.push_back(std::move(probe));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hold.Release();
    terminating.join();

    EXPECT_EQ(terminated, TRUE);
    EXPECT_TRUE(refused->Captured().callbackThreads.empty());
    for (auto &ecb : accepted) {
        // Termination returned: everything it accepted was already answered.
        FakeEcb::Reply reply = ecb->Captured();
        EXPECT_EQ(reply.doneCalls, 1);
        EXPECT_EQ(reply.redirect, "/scripts/OstrelHelper.dll/");
    }
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 0u);
    EXPECT_TRUE(extension.Unload());
}

TEST(Lifecycle, UnloadWithoutTerminationStopsTheWorkers) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    std::deque<std::unique_ptr<FakeEcb>> requests;
    for (int i = 0; i < 30; ++i) {
        requests.push_back(FakeEcb::ForPath(i % 2 ? "/foo" : ""));
        ASSERT_EQ(extension.HttpExtensionProc(&requests.back()->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    }
    for (auto &ecb : requests)
        ASSERT_TRUE(ecb->WaitDone());
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 25u);
    EXPECT_TRUE(extension.Unload());
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 0u);
}

TEST(Lifecycle, UnloadWithoutAnyCallReleasesWhatLoadBuilt) {
    LoadedExtension extension;
    EXPECT_TRUE(extension.Unload());
    extension.Load();
    EXPECT_EQ(extension.TerminateExtension(0), TRUE); // without a pool
    EXPECT_TRUE(extension.Unload());
}

} // namespace
} // namespace ostrel::testing
