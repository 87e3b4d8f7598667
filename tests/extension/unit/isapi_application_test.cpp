// The application object on its own: version record and the boundary error
// reply for errors that escape the request handler.

#include "fake_ecb.h"

#include <platform/errors.h>
#include <platform/file_store.h>
#include <web/isapi_application.h>
#include <web/web_errors.h>
#include <web/web_module.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::web {
namespace {

using testing::FakeEcb;

TEST(TISAPIApplicationVersion, DescriptionIsTheTitleInAnsiCutToTheField) {
    struct Case {
        std::u16string title;
        std::string description;
    } cases[] = {
        {u"", ""},
        {u"Ostrel helper", "Ostrel helper"},
        {u"Caf\u00e9 \u4e2d", "Caf\xe9 ?"}, // the code page has the first, not the second
        {std::u16string(300, u'a'), std::string(255, 'a')},
    };
    for (const Case &c : cases) {
        TISAPIApplication application;
        application.Title = c.title;
        HSE_VERSION_INFO info;
        std::memset(&info, 'x', sizeof info);
        EXPECT_TRUE(application.GetExtensionVersion(info));
        EXPECT_EQ(info.dwExtensionVersion, 0x00020000u);
        EXPECT_EQ(std::string(info.lpszExtensionDesc), c.description);
    }
}

TEST(TISAPIApplication, ModulePoolSettingsAndExtensionFileName) {
    TISAPIApplication application;
    EXPECT_EQ(application.RequestHandler().MaxConnections, 32);
    EXPECT_TRUE(application.RequestHandler().CacheConnections);
    EXPECT_TRUE(application.Title.empty());
    EXPECT_FALSE(application.ExtensionFileName().empty());
    EXPECT_EQ(application.ExtensionFileName(), application.RequestHandler().ExtensionFileName);
}

// A module class whose construction fails with `raise`.
TWebModuleClass FailingModule(std::function<void()> raise) {
    return [raise]() -> std::unique_ptr<TWebModule> {
        raise();
        return nullptr;
    };
}

std::string Page(const std::string &className, const std::string &message) {
    return "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
           "Exception: " +
           className + "<br>\r\nMessage: " + message + "<br></html>\r\n";
}

TEST(BoundaryErrorReply, NamesTheErrorsClassAndMessage) {
    struct Case {
        const char *what;
        std::function<void()> raise;
        std::string statusText, page;
    } cases[] = {
        {"the system's error", [] { throw platform::EOSError(u"Access is denied"); }, "500 Access is denied",
         Page("EOSError", "Access is denied")},
        {"pool limit",
         [] {
             throw EWebBrokerException(u"Maximum number of concurrent connections exceeded.  Please try again later");
         },
         "500 Maximum number of concurrent connections exceeded.  Please try again later",
         Page("EWebBrokerException", "Maximum number of concurrent connections exceeded.  Please try again later")},
        {"no message", [] { throw EWebBrokerException(u""); }, "500 ", Page("EWebBrokerException", "")},
        {"other error", [] { throw std::runtime_error("plain"); }, "500 plain", Page("Exception", "plain")},
        {"not an exception", [] { throw 42; }, "500 ", Page("Exception", "")},
        {"ANSI text", [] { throw platform::EOSError(u"Caf\u00e9 \u4e2d"); }, "500 Caf\xe9 ?",
         Page("EOSError", "Caf\xe9 ?")},
        {"markup stays text", [] { throw platform::EOSError(u"<b>bold</b> & \"q\""); }, "500 <b>bold</b> & \"q\"",
         Page("EOSError", "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;")},
        {"line breaks stay in the status line", [] { throw platform::EOSError(u"one\r\nX-Injected: 1"); },
         "500 one  X-Injected: 1", Page("EOSError", "one\r\nX-Injected: 1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TISAPIApplication application;
        application.SetWebModuleClass(FailingModule(c.raise));
        FakeEcb ecb;
        EXPECT_EQ(application.HttpExtensionProc(ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
        FakeEcb::Reply reply = ecb.Captured();
        EXPECT_EQ(reply.statusCode, 500u);
        EXPECT_EQ(reply.statusText, c.statusText);
        EXPECT_EQ(reply.headers, "Content-Type: text/html\r\nContent-Length: " + std::to_string(c.page.size()) +
                                     "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n\r\n");
        EXPECT_EQ(reply.body, c.page);
        EXPECT_EQ(reply.headerCalls, 1);
        // The lent unit went back: the pool is not left short.
        EXPECT_EQ(application.RequestHandler().ActiveCount(), 0u);
    }
}

TEST(BoundaryErrorReply, ServerTakingThePageInPiecesGetsAllOfIt) {
    TISAPIApplication application;
    application.SetWebModuleClass(FailingModule([] { throw platform::EOSError(std::u16string(5000, u'm')); }));
    FakeEcb ecb;
    // A server that takes at most 1000 bytes per call.
    auto write = ecb.Ecb().WriteClient;
    static decltype(write) realWrite;
    realWrite = write;
    ecb.Ecb().WriteClient = [](HCONN conn, void *buffer, DWORD *bytes, DWORD reserved) -> BOOL {
        if (*bytes > 1000)
            *bytes = 1000;
        return realWrite(conn, buffer, bytes, reserved);
    };
    EXPECT_EQ(application.HttpExtensionProc(ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_ERROR));
    FakeEcb::Reply reply = ecb.Captured();
    EXPECT_EQ(reply.body, Page("EOSError", std::string(5000, 'm')));
    EXPECT_GT(reply.writeSizes.size(), 1u);
}

TEST(TISAPIApplication, OffersTheHostItsSessionCountOnceWhenItCounts) {
    TISAPIApplication quiet;
    quiet.SetWebModuleClass(FailingModule([] { throw std::runtime_error("no module"); }));
    FakeEcb first;
    quiet.HttpExtensionProc(first.Ecb());
    EXPECT_TRUE(first.SessionCountOffers().empty());

    TISAPIApplication application;
    application.SetWebModuleClass(FailingModule([] { throw std::runtime_error("no module"); }));
    std::uint64_t open = 7;
    application.OnCountSessions = [&] {
        if (open == 99)
            throw std::runtime_error("cannot count");
        return open;
    };
    FakeEcb one, two;
    application.HttpExtensionProc(one.Ecb());
    application.HttpExtensionProc(two.Ecb());
    const auto offers = one.SessionCountOffers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(two.SessionCountOffers().empty());
    const OSTREL_SESSION_COUNT offer = offers.front();
    EXPECT_EQ(offer.cbSize, sizeof(OSTREL_SESSION_COUNT));
    std::uint64_t counted = 0;
    ASSERT_EQ(offer.CountSessions(offer.lpContext, &counted), TRUE);
    EXPECT_EQ(counted, 7u);
    open = 0;
    ASSERT_EQ(offer.CountSessions(offer.lpContext, &counted), TRUE);
    EXPECT_EQ(counted, 0u);
    // An error stays in the extension.
    open = 99;
    counted = 5;
    EXPECT_EQ(offer.CountSessions(offer.lpContext, &counted), FALSE);
    EXPECT_EQ(counted, 5u);
}

// The host says once, on the first request, how uploads are stored; a host
// that does not know the request leaves them flushed.
TEST(TISAPIApplication, AsksTheHostOnceHowUploadsAreStored) {
    const struct {
        std::optional<bool> hostSays;
        platform::TDurability stored;
    } cases[] = {
        {std::nullopt, platform::TDurability::Flushed},
        {true, platform::TDurability::Flushed},
        {false, platform::TDurability::Unflushed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hostSays ? (*c.hostSays ? "on" : "off") : "refused");
        platform::SetUploadDurability(platform::TDurability::Flushed);
        TISAPIApplication application;
        application.SetWebModuleClass(FailingModule([] { throw std::runtime_error("no module"); }));
        FakeEcb first, second;
        if (c.hostSays)
            first.DurableUploads(*c.hostSays);
        second.DurableUploads(c.stored != platform::TDurability::Flushed);
        application.HttpExtensionProc(first.Ecb());
        EXPECT_EQ(platform::UploadDurability(), c.stored);
        application.HttpExtensionProc(second.Ecb());
        EXPECT_EQ(first.DurableUploadsQuestions(), 1);
        EXPECT_EQ(second.DurableUploadsQuestions(), 0);
        // It also asks, once, for the bodies that clients cut short.
        EXPECT_EQ(first.CutShortBodiesTaken(), 1);
        EXPECT_EQ(second.CutShortBodiesTaken(), 0);
        EXPECT_EQ(platform::UploadDurability(), c.stored);
    }
    platform::SetUploadDurability(platform::TDurability::Flushed);
}

TEST(TISAPIApplication, TerminateRunsTheHookAndIsRecorded) {
    TISAPIApplication application;
    EXPECT_FALSE(application.Terminated());
    application.Terminate(); // without a hook
    EXPECT_TRUE(application.Terminated());
    int calls = 0;
    application.OnTerminate = [&] { ++calls; };
    application.Terminate();
    EXPECT_EQ(calls, 1);
    application.OnTerminate = [] { throw std::runtime_error("hook failed"); };
    EXPECT_THROW(application.Terminate(), std::runtime_error);
}

TEST(TRequestGate, ClosingRefusesNewcomersAndWaitsForThoseInside) {
    TRequestGate gate;
    auto first = gate.TryEnter();
    auto second = gate.TryEnter();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gate.Inside(), 2u);
    EXPECT_FALSE(gate.CloseAndDrain(std::chrono::milliseconds(1))); // two still inside
    EXPECT_TRUE(gate.Closed());
    EXPECT_FALSE(gate.TryEnter());
    first = {};
    auto moved = std::move(second);
    EXPECT_EQ(gate.Inside(), 1u);
    std::thread leaving([&] { moved = {}; });
    EXPECT_TRUE(gate.CloseAndDrain(std::chrono::hours(1)));
    leaving.join();
    EXPECT_EQ(gate.Inside(), 0u);
}

TEST(TRequestGate, ADrainRacingEntrantsWaitsForEveryAdmittedOneAndAdmitsNoMore) {
    TRequestGate gate;
    std::atomic<int> holding{0};
    std::atomic<int> admitted{0};
    std::atomic<bool> drained{false};
    std::atomic<bool> admittedAfterDrain{false};
    std::vector<std::thread> entrants;
    for (int i = 0; i < 4; ++i)
        entrants.emplace_back([&] {
            while (TRequestGate::TTicket ticket = gate.TryEnter()) {
                ++holding;
                if (drained.load())
                    admittedAfterDrain = true;
                ++admitted;
                --holding;
            }
        });
    while (admitted.load() < 10000)
        std::this_thread::yield();
    EXPECT_TRUE(gate.CloseAndDrain(std::chrono::seconds(30)));
    drained = true;
    EXPECT_EQ(holding.load(), 0); // every admitted request had left
    for (std::thread &entrant : entrants)
        entrant.join();
    EXPECT_FALSE(admittedAfterDrain.load());
    EXPECT_EQ(gate.Inside(), 0u);
}

} // namespace
} // namespace ostrel::web
