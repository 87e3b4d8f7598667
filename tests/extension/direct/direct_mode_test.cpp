// Direct mode: this test program's file name is HTTPD.EXE, so the extension
// answers each request on the calling thread and starts no pool.

#include "fake_ecb.h"
#include "loaded_extension.h"
#include "process_threads.h"
#include "request_hold.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {
namespace {

TEST(DirectMode, RequestsAreAnsweredOnTheCallingThreadWithoutAPool) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    std::size_t before = ThreadCount();
    struct Case {
        const char *path;
        DWORD status;
        int httpStatus;
    } cases[] = {
        {"/foo", HSE_STATUS_SUCCESS, 302},
        {"", HSE_STATUS_SUCCESS, 200},
        {"/ReverseString", HSE_STATUS_SUCCESS, 200},
    };
    for (const Case &c : cases) {
        auto ecb = FakeEcb::ForPath(c.path);
        EXPECT_EQ(extension.HttpExtensionProc(&ecb->Ecb()), c.status) << c.path;
        FakeEcb::Reply reply = ecb->Captured();
        EXPECT_EQ(ecb->Status(), c.httpStatus) << c.path;
        EXPECT_EQ(reply.doneCalls, 0) << c.path; // only pending requests are ended that way
        ASSERT_FALSE(reply.callbackThreads.empty());
        for (std::thread::id thread : reply.callbackThreads)
            EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(ThreadsNamed(kWorkerThreadName), 0u);
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
    EXPECT_TRUE(extension.Unload());
}

TEST(DirectMode, RequestTheHandlerDoesNotHandleReturnsError) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    std::filesystem::remove_all(extension.Folder() / "templates");
    auto ecb = FakeEcb::ForPath("/");
    // The web module answers with its own error page; the request counts as not handled.
    EXPECT_EQ(extension.HttpExtensionProc(&ecb->Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(ecb->Status(), 500);
    EXPECT_NE(ecb->Captured().body.find("Internal Application Error"), std::string::npos);
}

TEST(DirectMode, BeyondThePoolLimitTheBoundaryErrorReplyNamesTheError) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    RequestHold hold;
    std::deque<std::unique_ptr<FakeEcb>> inUse;
    std::vector<DWORD> statuses(32);
    std::vector<std::thread> callers;
    for (int i = 0; i < 32; ++i) {
        inUse.push_back(FakeEcb::ForPath("/foo"));
        hold.Attach(*inUse.back());
        callers.emplace_back(
            [&, i, ecb = inUse.back().get()] { statuses[i] = extension.HttpExtensionProc(&ecb->Ecb()); });
    }
    hold.WaitUntilHeld(32); // 32 module instances lent out

    auto refused = FakeEcb::ForPath("/foo");
    EXPECT_EQ(extension.HttpExtensionProc(&refused->Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    const std::string message = "Maximum number of concurrent connections exceeded.  Please try again later";
    const std::string page = "<html><title>Internal Server Error 500</title>\r\n"
                             "<h1>Internal Server Error 500</h1><hr>\r\n"
                             "Exception: EWebBrokerException<br>\r\n"
                             "Message: " +
                             message + "<br></html>\r\n";
    FakeEcb::Reply reply = refused->Captured();
    EXPECT_EQ(reply.statusText, "500 " + message);
    EXPECT_EQ(reply.statusCode, 500u);
    EXPECT_EQ(refused->HeaderValue("Content-Type"), "text/html");
    EXPECT_EQ(refused->HeaderValue("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.headers, "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                                 "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n\r\n");
    EXPECT_EQ(reply.body, page);
    EXPECT_EQ(reply.doneCalls, 0);

    hold.Release();
    for (auto &t : callers)
        t.join();
    for (DWORD status : statuses)
        EXPECT_EQ(status, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    // With the instances back in the pool the next request is served again.
    auto next = FakeEcb::ForPath("/foo");
    EXPECT_EQ(extension.HttpExtensionProc(&next->Ecb()), static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_EQ(next->Status(), 302);
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
}

TEST(DirectMode, AfterTerminationRequestsAreRefusedUntouched) {
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
    auto late = FakeEcb::ForPath("/foo");
    EXPECT_EQ(extension.HttpExtensionProc(&late->Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_TRUE(late->Captured().callbackThreads.empty());
    EXPECT_TRUE(extension.Unload());
}

} // namespace
} // namespace ostrel::testing
