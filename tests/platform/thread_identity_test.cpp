#include <platform/errors.h>
#include <platform/thread_identity.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace ostrel::platform {
namespace {

constexpr ThreadIdentity kNobody{65534, 65534};

// Identity changes stay on the thread that makes them: each case runs on a
// thread of its own and the main thread checks that it was left alone.
template <class F>
void OnFreshThread(F f) {
    std::thread(f).join();
}

class ThreadIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "changing identities needs root";
        mainIdentity_ = CurrentThreadIdentity();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(CurrentThreadIdentity(), mainIdentity_);
        }
    }
    ThreadIdentity mainIdentity_;
};

TEST(ThreadIdentity, ThreadOnItsOwnIdentityHasNoToken) {
    EXPECT_EQ(CurrentThreadIdentity(), ThreadOwnIdentity());
    EXPECT_FALSE(OpenThreadToken());
}

TEST(ThreadIdentity, ClosedOrMovedFromTokenIsEmpty) {
    TokenHandle token(kNobody);
    ASSERT_TRUE(token);
    TokenHandle moved = std::move(token);
    EXPECT_FALSE(token);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.Identity(), kNobody);
    moved.Close();
    EXPECT_FALSE(moved);
    EXPECT_THROW(ImpersonateLoggedOnUser(moved), EOSError);
}

TEST_F(ThreadIdentityTest, ImpersonationChangesOnlyTheCallingThread) {
    OnFreshThread([&] {
        ImpersonateLoggedOnUser(TokenHandle(kNobody));
        EXPECT_EQ(CurrentThreadIdentity(), kNobody);
        EXPECT_EQ(geteuid(), kNobody.uid);
        EXPECT_EQ(getegid(), kNobody.gid);
        EXPECT_EQ(ThreadOwnIdentity(), mainIdentity_);
        OnFreshThread([&] {
            // A thread started now inherits the effective ids but not the token's status as its own.
            EXPECT_EQ(ThreadOwnIdentity(), mainIdentity_);
        });
        RevertToSelf();
        EXPECT_EQ(CurrentThreadIdentity(), mainIdentity_);
    });
}

TEST_F(ThreadIdentityTest, ImpersonatingThreadHandsOutItsTokenAndOthersTakeItOn) {
    TokenHandle captured;
    OnFreshThread([&] {
        ImpersonateLoggedOnUser(TokenHandle(kNobody));
        captured = OpenThreadToken();
        RevertToSelf();
        EXPECT_FALSE(OpenThreadToken());
    });
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured.Identity(), kNobody);
    OnFreshThread([&] {
        ImpersonateLoggedOnUser(captured);
        EXPECT_EQ(geteuid(), kNobody.uid);
        RevertToSelf();
    });
}

TEST_F(ThreadIdentityTest, OneImpersonationReplacesAnother) {
    constexpr ThreadIdentity other{65533, 65532};
    OnFreshThread([&] {
        ImpersonateLoggedOnUser(TokenHandle(kNobody));
        ImpersonateLoggedOnUser(TokenHandle(other));
        EXPECT_EQ(CurrentThreadIdentity(), other);
        RevertToSelf();
        RevertToSelf(); // already itself: nothing to do
        EXPECT_EQ(CurrentThreadIdentity(), mainIdentity_);
    });
}

TEST_F(ThreadIdentityTest, ThreadWithoutTheRightIsRefusedWithTheSystemMessage) {
    OnFreshThread([&] {
        // This thread alone gives up root for good (real, effective and saved ids).
        ASSERT_EQ(syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        EXPECT_FALSE(OpenThreadToken()); // its own identity now
        try {
            ImpersonateLoggedOnUser(TokenHandle(ThreadIdentity{65533, 65534}));
            ADD_FAILURE() << "impersonation succeeded";
        } catch (const EOSError &error) {
            EXPECT_EQ(error.Message(), u"Operation not permitted");
        }
        EXPECT_EQ(geteuid(), 65534u);
    });
}

} // namespace
} // namespace ostrel::platform
