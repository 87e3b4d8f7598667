// Pool mode: the host is not httpd.exe, so requests are queued to the 25
// workers and answered on them.

#include "fake_ecb.h"
#include "loaded_extension.h"
#include "process_threads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::testing {
namespace {

constexpr char kRedirectToRoot[] = "/scripts/OstrelHelper.dll/";

// The reply went out, then the session was ended, once.
void ExpectAnsweredThenEnded(const FakeEcb &ecb, const std::string &what) {
    FakeEcb::Reply reply = ecb.Captured();
    ASSERT_EQ(reply.doneCalls, 1) << what;
    ASSERT_GE(reply.events.size(), 2u) << what;
    EXPECT_EQ(reply.events.back(), "done") << what;
    EXPECT_TRUE(reply.events.front() == "header" || reply.events.front() == "redirect") << what;
}

TEST(ExtensionVersion, ReportsVersionTwoWithAnEmptyDescription) {
    LoadedExtension extension;
    HSE_VERSION_INFO info;
    std::memset(&info, 'x', sizeof info);
    EXPECT_EQ(extension.GetExtensionVersion(&info), TRUE);
    EXPECT_EQ(info.dwExtensionVersion, 0x00020000u);
    EXPECT_EQ(info.lpszExtensionDesc[0], '\0');
}

TEST(ExtensionVersion, NoRecordToFillIsAFailure) {
    LoadedExtension extension;
    EXPECT_EQ(extension.GetExtensionVersion(nullptr), FALSE);
}

TEST(PoolMode, FirstRequestStartsExactly25WorkersAndLaterOnesStartNothing) {
    LoadedExtension extension;
    std::size_t before = ThreadCount();
    ASSERT_EQ(extension.Announce(), TRUE);
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 0u); // announced: no queue, no thread yet
    EXPECT_EQ(ThreadCount(), before);

    auto first = FakeEcb::ForPath("/foo");
    EXPECT_EQ(extension.HttpExtensionProc(&first->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    ASSERT_TRUE(first->WaitDone());
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 25u);
    EXPECT_EQ(ThreadCount(), before + 25);

    std::vector<std::unique_ptr<FakeEcb>> later;
    for (int i = 0; i < 40; ++i) {
        later.push_back(FakeEcb::ForPath("/foo"));
        EXPECT_EQ(extension.HttpExtensionProc(&later.back()->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    }
    for (auto &ecb : later)
        ASSERT_TRUE(ecb->WaitDone());
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 25u);
    EXPECT_EQ(ThreadCount(), before + 25);
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
}

TEST(PoolMode, EveryAcceptedRequestIsPendingAndEndedAfterItsReplyWhateverItsOutcome) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    struct Case {
        const char *what;
        std::unique_ptr<FakeEcb> ecb;
    };
    std::vector<Case> cases;
    cases.push_back({"root page", FakeEcb::ForPath("")});
    cases.push_back({"redirect", FakeEcb::ForPath("/foo")});
    cases.push_back({"REST path", FakeEcb::ForPath("/datasnap/rest/TOstrelHelper/EchoString/x")});
    cases.push_back({"malformed CONTENT_LENGTH", FakeEcb::ForPath("/datasnap/rest/TOstrelHelper/EchoString/x")});
    cases.back().ecb->Variable("CONTENT_LENGTH", "12x");
    cases.push_back({"malformed SERVER_PORT", FakeEcb::ForPath("/")});
    cases.back().ecb->Variable("SERVER_PORT", "eighty");

    std::thread::id caller = std::this_thread::get_id();
    for (Case &c : cases)
        EXPECT_EQ(extension.HttpExtensionProc(&c.ecb->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING)) << c.what;
    for (Case &c : cases) {
        ASSERT_TRUE(c.ecb->WaitDone()) << c.what;
        ExpectAnsweredThenEnded(*c.ecb, c.what);
        for (std::thread::id thread : c.ecb->Captured().callbackThreads)
            EXPECT_NE(thread, caller) << c.what << ": answered on the caller's thread";
    }
    EXPECT_EQ(cases[1].ecb->Captured().redirect, kRedirectToRoot);
    EXPECT_EQ(cases[0].ecb->Status(), 200);
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
}

TEST(PoolMode, ManyCallersAtOnceAllGetTheirRepliesOnTheSame25Workers) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    constexpr int callers = 8, perCaller = 40;
    std::vector<std::vector<std::unique_ptr<FakeEcb>>> requests(callers);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < perCaller; ++i) {
                requests[c].push_back(FakeEcb::ForPath(i % 2 ? "/foo" : "/ReverseString"));
                EXPECT_EQ(extension.HttpExtensionProc(&requests[c].back()->Ecb()),
                          static_cast<DWORD>(HSE_STATUS_PENDING));
            }
        });
    for (auto &t : threads)
        t.join();
    for (auto &list : requests)
        for (auto &ecb : list) {
            ASSERT_TRUE(ecb->WaitDone());
            ExpectAnsweredThenEnded(*ecb, "concurrent request");
        }
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 25u);
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
}

TEST(PoolMode, ControlBlockSmallerThanTheKnownOneIsRefusedUntouched) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    auto ecb = FakeEcb::ForPath("/foo");
    ecb->Ecb().cbSize = sizeof(EXTENSION_CONTROL_BLOCK) - 1;
    EXPECT_EQ(extension.HttpExtensionProc(&ecb->Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(extension.HttpExtensionProc(nullptr), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_TRUE(ecb->Captured().callbackThreads.empty());
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 0u); // nothing was started for it
}

} // namespace
} // namespace ostrel::testing
