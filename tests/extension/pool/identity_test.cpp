// Each request is processed under the identity of the thread that delivered
// it, and under the worker's own identity when that thread had no token.

#include "fake_ecb.h"
#include "loaded_extension.h"
#include "request_hold.h"

#include <platform/thread_identity.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace ostrel::testing {
namespace {

using platform::ThreadIdentity;

// Calls HttpExtensionProc from a thread of its own that, when asked,
// impersonates `identity` as a server thread would for an authenticated user.
DWORD DeliverAs(LoadedExtension &extension, FakeEcb &ecb, std::optional<ThreadIdentity> identity) {
    DWORD status = 0;
    std::thread caller([&] {
        if (identity)
            platform::ImpersonateLoggedOnUser(platform::TokenHandle(*identity));
        status = extension.HttpExtensionProc(&ecb.Ecb());
        platform::RevertToSelf();
    });
    caller.join();
    return status;
}

std::set<unsigned> EuidsSeen(const FakeEcb &ecb) {
    auto euids = ecb.Captured().callbackEuids;
    return {euids.begin(), euids.end()};
}

TEST(Identity, WorkerTakesOnEachRequestsTokenAndItsOwnIdentityWithoutOne) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing identities needs root";
    const unsigned own = geteuid();
    LoadedExtension extension;
    ASSERT_EQ(extension.Announce(), TRUE);

    // The first request starts the workers from an impersonating thread: they
    // must still run as themselves.
    FakeEcb first;
    first.PathInfo("/foo");
    ASSERT_EQ(DeliverAs(extension, first, ThreadIdentity{65534, 65534}), static_cast<DWORD>(HSE_STATUS_PENDING));
    ASSERT_TRUE(first.WaitDone());
    EXPECT_EQ(EuidsSeen(first), std::set<unsigned>{65534});

    // 24 of the 25 workers held: the next requests all go to the one left.
    RequestHold hold;
    std::deque<FakeEcb> held(24);
    for (FakeEcb &ecb : held) {
        ecb.PathInfo("/foo");
        hold.Attach(ecb);
        ASSERT_EQ(DeliverAs(extension, ecb, std::nullopt), static_cast<DWORD>(HSE_STATUS_PENDING));
    }
    hold.WaitUntilHeld(24);

    struct Case {
        std::optional<ThreadIdentity> caller;
        unsigned expectedEuid;
    } cases[] = {
        {ThreadIdentity{65534, 65534}, 65534}, {std::nullopt, own},
        {ThreadIdentity{65533, 65534}, 65533}, {std::nullopt, own},
        {ThreadIdentity{65534, 65534}, 65534},
    };
    std::set<std::thread::id> workers;
    for (const Case &c : cases) {
        FakeEcb ecb;
        ecb.PathInfo("/foo");
        ASSERT_EQ(DeliverAs(extension, ecb, c.caller), static_cast<DWORD>(HSE_STATUS_PENDING));
        ASSERT_TRUE(ecb.WaitDone());
        EXPECT_EQ(EuidsSeen(ecb), std::set<unsigned>{c.expectedEuid});
        EXPECT_EQ(ecb.Captured().redirect, "/scripts/OstrelHelper.dll/");
        for (auto id : ecb.Captured().callbackThreads)
            workers.insert(id);
    }
    EXPECT_EQ(workers.size(), 1u) << "the cases were meant to share one worker";

    hold.Release();
    for (FakeEcb &ecb : held) {
        ASSERT_TRUE(ecb.WaitDone());
        EXPECT_EQ(EuidsSeen(ecb), std::set<unsigned>{own});
    }
    EXPECT_EQ(extension.TerminateExtension(0), TRUE);
}

} // namespace
} // namespace ostrel::testing
