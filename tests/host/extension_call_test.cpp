// The extension's handle to a call: valid while the call is under way, and
// refused by every callback once it has ended, although the object behind
// it lives on for the connection's next request.

#include "extension_call.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::host {
namespace {

class NoTransport final : public CallTransport {
public:
    boost::system::error_code Write(std::string_view, const void *, std::size_t size) override {
        written += size;
        return {};
    }
    boost::system::error_code Read(void *, std::size_t, std::size_t &got) override {
        got = 0;
        return {};
    }
    void CallFinished() override { ++finished; }

    std::size_t written = 0;
    int finished = 0;
};

BOOL ReadMethod(EXTENSION_CONTROL_BLOCK &ecb) {
    char buffer[16];
    DWORD size = sizeof buffer;
    return ecb.GetServerVariable(ecb.ConnID, const_cast<char *>("REQUEST_METHOD"), buffer, &size);
}

// What the extension keeps of its call: the control block it was given.
EXTENSION_CONTROL_BLOCK *kept = nullptr;
BOOL readInCall = FALSE;
DWORD returnedStatus = HSE_STATUS_SUCCESS;

DWORD KeepingProc(EXTENSION_CONTROL_BLOCK *ecb) {
    kept = ecb;
    readInCall = ReadMethod(*ecb);
    return returnedStatus;
}

BOOL Write(EXTENSION_CONTROL_BLOCK &ecb) {
    char byte = 'x';
    DWORD size = 1;
    return ecb.WriteClient(ecb.ConnID, &byte, &size, 0);
}

TEST(ExtensionCall, AHandleKeptFromAnEndedCallIsRefusedUntilTheNextCallIsPrepared) {
    struct Case {
        const char *name;
        DWORD status;
        bool doneWithSession; // the extension ends a pending call itself
    } cases[] = {
        {"answered on return", HSE_STATUS_SUCCESS, false},
        {"pending, then done with session", HSE_STATUS_PENDING, true},
    };
    for (const Case &c : cases) {
        NoTransport transport;
        CallEnvironment environment;
        environment.httpExtensionProc = &KeepingProc;
        ExtensionCall call(transport, environment);
        CallSetup setup;
        setup.facts.method = "GET";

        call.Prepare(setup);
        returnedStatus = c.status;
        call.RunInline();
        ASSERT_EQ(kept, &call.Ecb()) << c.name;
        EXTENSION_CONTROL_BLOCK &ecb = *kept;
        EXPECT_TRUE(readInCall) << c.name;
        if (c.doneWithSession) {
            EXPECT_EQ(transport.finished, 0) << c.name;
            EXPECT_TRUE(ReadMethod(ecb)) << c.name; // still under way until done
            EXPECT_TRUE(ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr));
        }
        ASSERT_EQ(transport.finished, 1) << c.name;

        // Ended: the same handle, the same object, but no call behind it.
        EXPECT_FALSE(ReadMethod(ecb)) << c.name;
        EXPECT_FALSE(Write(ecb)) << c.name;
        EXPECT_FALSE(ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(transport.finished, 1) << c.name;
        EXPECT_EQ(transport.written, 0u) << c.name;

        call.Prepare(setup); // the connection's next request
        EXPECT_TRUE(ReadMethod(call.Ecb())) << c.name;
    }
}

} // namespace
} // namespace ostrel::host
