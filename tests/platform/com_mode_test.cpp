#include <platform/com_mode.h>

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::platform {
namespace {

// Each case runs on a fresh thread: the record belongs to the thread.
template <class F>
void OnFreshThread(F f) {
    std::thread(f).join();
}

TEST(ComMode, ProcessWideFlagsStartUnset) {
    EXPECT_EQ(CoInitFlags.load(), -1);
}

TEST(ComMode, InitialisationsNestInOneMode) {
    OnFreshThread([] {
        EXPECT_EQ(CurrentComThreadRecord().mode, -1);
        EXPECT_EQ(CoInitializeEx(COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CurrentComThreadRecord().mode, COINIT_MULTITHREADED);
        EXPECT_EQ(CurrentComThreadRecord().openCount, 2);
        CoUninitialize();
        EXPECT_EQ(CurrentComThreadRecord().openCount, 1);
        CoUninitialize();
        EXPECT_EQ(CurrentComThreadRecord().mode, -1);
        EXPECT_EQ(CurrentComThreadRecord().openCount, 0);
        CoUninitialize(); // one too many changes nothing
        EXPECT_EQ(CurrentComThreadRecord().openCount, 0);
    });
}

TEST(ComMode, TheOtherModeIsRefusedWhileOneIsOpen) {
    OnFreshThread([] {
        EXPECT_EQ(CoInitializeEx(COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CurrentComThreadRecord().mode, COINIT_APARTMENTTHREADED);
        EXPECT_EQ(CurrentComThreadRecord().openCount, 1);
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(COINIT_MULTITHREADED), S_OK); // free to choose again
        CoUninitialize();
    });
}

TEST(ComMode, RecordsAreKeptPerThread) {
    OnFreshThread([] {
        ASSERT_EQ(CoInitializeEx(COINIT_APARTMENTTHREADED), S_OK);
        OnFreshThread([] { EXPECT_EQ(CurrentComThreadRecord().openCount, 0); });
        CoUninitialize();
    });
}

} // namespace
} // namespace ostrel::platform
