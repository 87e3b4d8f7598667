#include <web/web_request_handler.h>

#include <web/isapi_request.h>
#include <web/web_errors.h>
#include <web/web_module.h>

#include <platform/errors.h>

#include "fake_ecb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::web {
namespace {

using testing::FakeEcb;

struct PoolProbe {
    std::atomic<int> built{0}, created{0}, freed{0};
    std::mutex lock; // instances are made on several threads at once
    std::string extensionFileName;
    // Runs inside each dispatch with the serial number of the serving instance.
    std::function<void(int serial)> onRequest;
};

// A module that answers every path and tells which instance it is.
class ProbeModule : public TWebModule {
public:
    explicit ProbeModule(PoolProbe &probe) : probe_(probe), serial_(++probe.built) {
        OnCreate = [this](TWebModule &) {
            ++probe_.created;
            const std::lock_guard guard(probe_.lock);
            probe_.extensionFileName = ExtensionFileName();
        };
        TWebActionItem &any = Actions().Add(u"Any");
        any.SetDefault(true);
        any.OnAction = [this](TWebActionItem &, TISAPIRequest &, TISAPIResponse &response, bool &) {
            std::string text = "served by " + std::to_string(serial_);
            response.SetContent(std::u16string(text.begin(), text.end()));
            if (probe_.onRequest)
                probe_.onRequest(serial_);
        };
    }
    ~ProbeModule() override { ++probe_.freed; }

private:
    PoolProbe &probe_;
    int serial_;
};

class RequestHandlerTest : public ::testing::Test {
protected:
    RequestHandlerTest() {
        handler.WebModuleClass = [this] { return std::make_unique<ProbeModule>(probe); };
    }

    // One request; the body the reply carried.
    std::string Serve() {
        FakeEcb ecb;
        TISAPIRequest request(ecb.Ecb());
        TISAPIResponse response(request);
        EXPECT_TRUE(handler.HandleRequest(request, response));
        return ecb.Captured().body;
    }

    PoolProbe probe;
    TWebRequestHandler handler;
};

TEST_F(RequestHandlerTest, AFinishedInstanceIsReusedWithoutBeingCreatedAgain) {
    EXPECT_EQ(Serve(), "served by 1");
    EXPECT_EQ(Serve(), "served by 1");
    EXPECT_EQ(Serve(), "served by 1");
    EXPECT_EQ(probe.built, 1);
    EXPECT_EQ(probe.created, 1);
    EXPECT_EQ(handler.ActiveCount(), 0u);
    EXPECT_EQ(handler.InactiveCount(), 1u);
}

TEST_F(RequestHandlerTest, EveryInstanceReceivesTheExtensionFileName) {
    handler.ExtensionFileName = "/srv/site/OstrelHelper.dll";
    Serve();
    EXPECT_EQ(probe.extensionFileName, "/srv/site/OstrelHelper.dll");
}

TEST_F(RequestHandlerTest, TheInstanceThatWaitedLongestIsLentFirst) {
    // Requests started inside a dispatch hold the outer instance in use.
    int nested = 0;
    std::vector<int> order;
    probe.onRequest = [&](int serial) {
        order.push_back(serial);
        if (nested > 0) {
            --nested;
            Serve();
        }
    };
    nested = 1;
    Serve(); // instance 1 serves, instance 2 serves inside it and goes back first
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    order.clear();
    nested = 1;
    Serve(); // instance 2 has waited longer than instance 1
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(probe.created, 2);
}

TEST_F(RequestHandlerTest, The33rdConcurrentRequestIsRefused) {
    int depth = 0;
    std::optional<std::u16string> refusal;
    FakeEcb refusedEcb;
    probe.onRequest = [&](int) {
        if (++depth < 32) {
            Serve();
            return;
        }
        // 32 instances are in use now.
        EXPECT_EQ(handler.ActiveCount(), 32u);
        TISAPIRequest request(refusedEcb.Ecb());
        TISAPIResponse response(request);
        try {
            handler.HandleRequest(request, response);
        } catch (const EWebBrokerException &e) {
            refusal = e.Message();
        }
    };
    Serve();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, u"Maximum number of concurrent connections exceeded.  Please try again later");
    EXPECT_EQ(refusedEcb.Captured().headerCalls, 0); // the caller answers it
    EXPECT_EQ(probe.built, 32);

    probe.onRequest = nullptr;
    EXPECT_EQ(Serve(), "served by 32"); // from the cache: the innermost went back first
    EXPECT_EQ(probe.built, 32);
    EXPECT_EQ(handler.ActiveCount(), 0u);
    EXPECT_EQ(handler.InactiveCount(), 32u);
}

TEST_F(RequestHandlerTest, NoLimitWhenMaxConnectionsIsNotPositive) {
    for (int limit : {0, -1}) {
        handler.MaxConnections = limit;
        int depth = 0;
        probe.onRequest = [&](int) {
            if (++depth < 100)
                Serve();
        };
        Serve();
        EXPECT_EQ(depth, 100) << limit;
        // Every one of them is kept for later requests.
        EXPECT_EQ(handler.InactiveCount(), 100u) << limit;
        EXPECT_EQ(probe.built, 100) << limit;
    }
}

TEST_F(RequestHandlerTest, WithoutCachingAnInstanceIsFreedAfterItsRequest) {
    handler.CacheConnections = false;
    EXPECT_EQ(Serve(), "served by 1");
    EXPECT_EQ(Serve(), "served by 2");
    EXPECT_EQ(probe.freed, 2);
    EXPECT_EQ(handler.InactiveCount(), 0u);
}

TEST_F(RequestHandlerTest, AModuleThatCannotBeBuiltRaisesAndLeavesNothingLent) {
    handler.WebModuleClass = []() -> std::unique_ptr<TWebModule> { throw platform::Exception(u"cannot build"); };
    FakeEcb ecb;
    TISAPIRequest request(ecb.Ecb());
    TISAPIResponse response(request);
    EXPECT_THROW(handler.HandleRequest(request, response), platform::Exception);
    EXPECT_EQ(ecb.Captured().headerCalls, 0);
    EXPECT_EQ(handler.ActiveCount(), 0u);
    EXPECT_EQ(handler.InactiveCount(), 0u);

    handler.WebModuleClass = [this] {
        auto module = std::make_unique<ProbeModule>(probe);
        module->OnCreate = [](TWebModule &) { throw platform::Exception(u"OnCreate fails"); };
        return module;
    };
    EXPECT_THROW(handler.HandleRequest(request, response), platform::Exception);
    EXPECT_EQ(probe.freed, 1); // not kept half made
    EXPECT_EQ(handler.ActiveCount() + handler.InactiveCount(), 0u);
}

TEST_F(RequestHandlerTest, SendsAHandledReplyAndReportsTheOutcome) {
    FakeEcb ecb;
    TISAPIRequest request(ecb.Ecb());
    TISAPIResponse response(request);
    EXPECT_TRUE(handler.HandleRequest(request, response));
    FakeEcb::Reply reply = ecb.Captured();
    EXPECT_EQ(reply.statusText, "200 OK");
    EXPECT_EQ(reply.body, "served by 1");
    EXPECT_EQ(reply.headerCalls, 1);

    probe.onRequest = [](int) { throw platform::Exception(u"broken"); };
    FakeEcb failing;
    TISAPIRequest failingRequest(failing.Ecb());
    TISAPIResponse failingResponse(failingRequest);
    EXPECT_FALSE(handler.HandleRequest(failingRequest, failingResponse)); // answered with the error page
    EXPECT_EQ(failing.Status(), 500);
    EXPECT_EQ(failing.Captured().headerCalls, 1);
    EXPECT_EQ(handler.InactiveCount(), 1u); // and the instance is back
}

TEST_F(RequestHandlerTest, FreeModulesFreesTheCachedInstances) {
    Serve();
    handler.FreeModules();
    EXPECT_EQ(probe.freed, 1);
    EXPECT_EQ(handler.InactiveCount(), 0u);
    Serve();
    EXPECT_EQ(probe.built, 2);

    // An instance that is lent meanwhile comes back safely; none is lost.
    probe.onRequest = [this](int) { handler.FreeModules(); };
    Serve();
    probe.onRequest = nullptr;
    EXPECT_EQ(Serve().rfind("served by ", 0), 0u);
    EXPECT_EQ(handler.ActiveCount(), 0u);
    EXPECT_EQ(probe.freed + static_cast<int>(handler.InactiveCount()), probe.built.load());
}

TEST_F(RequestHandlerTest, ConcurrentRequestsEachGetTheirOwnInstance) {
    constexpr int kThreads = 8, kRequests = 50;
    probe.onRequest = [](int) { std::this_thread::yield(); };
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) {
                FakeEcb ecb;
                TISAPIRequest request(ecb.Ecb());
                TISAPIResponse response(request);
                if (handler.HandleRequest(request, response) && ecb.Captured().body.rfind("served by ", 0) == 0)
                    ++served;
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(served, kThreads * kRequests);
    EXPECT_LE(probe.built, kThreads);
    EXPECT_EQ(probe.created.load(), probe.built.load());
    EXPECT_EQ(handler.ActiveCount(), 0u);
    EXPECT_EQ(handler.InactiveCount(), static_cast<std::size_t>(probe.built));
}

} // namespace
} // namespace ostrel::web
