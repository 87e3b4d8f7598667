// The extension's handle to a call: valid while the call is under way, and
// refused by every callback once it has ended, although the object behind
// it lives on for the connection's next request.

#include "exchange/extension_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// What an extension saw of its body: the lend's answer and what it gave, then
// what ReadClient gave.
struct BodySeen {
    bool readFirst = false; // ReadClient before asking for the lend
    DWORD lendSize = sizeof(OSTREL_LENT_BODY);
    BOOL lent = FALSE;
    std::string lentBody;
    std::string read;
} seen;

BOOL LendInto(EXTENSION_CONTROL_BLOCK &ecb) {
    OSTREL_LENT_BODY lent{};
    lent.cbSize = seen.lendSize;
    const BOOL ok = ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_OSTREL_LEND_BODY, &lent, nullptr, nullptr);
    if (ok)
        seen.lentBody.assign(reinterpret_cast<const char *>(lent.lpbBody), lent.cbBody);
    return ok;
}

DWORD BodyProc(EXTENSION_CONTROL_BLOCK *ecb) {
    char buffer[64];
    DWORD size = 0;
    if (seen.readFirst) {
        size = 4;
        ecb->ReadClient(ecb->ConnID, buffer, &size);
        seen.read.append(buffer, size);
    }
    seen.lent = LendInto(*ecb);
    size = sizeof buffer;
    while (ecb->ReadClient(ecb->ConnID, buffer, &size) && size > 0) {
        seen.read.append(buffer, size);
        size = sizeof buffer;
    }
    return HSE_STATUS_SUCCESS;
}

// Gives the body after the preload from a string.
class BodyTransport final : public CallTransport {
public:
    explicit BodyTransport(std::string rest) : rest_(std::move(rest)) {}
    boost::system::error_code Write(std::string_view, const void *, std::size_t) override { return {}; }
    boost::system::error_code Read(void *data, std::size_t size, std::size_t &got) override {
        got = std::min(size, rest_.size() - at_);
        std::memcpy(data, rest_.data() + at_, got);
        at_ += got;
        return {};
    }
    void CallFinished() override {}

private:
    std::string rest_;
    std::size_t at_ = 0;
};

TEST(ExtensionCall, TheWholeBodyIsLentOnlyBeforeAnyReadAndThenCountsAsRead) {
    const std::string body = "preload|the rest of the body";
    const struct {
        const char *name;
        bool held;
        bool readFirst;
        DWORD lendSize;
        bool lent;
    } cases[] = {
        {"lent", true, false, sizeof(OSTREL_LENT_BODY), true},
        {"asked after a read", true, true, sizeof(OSTREL_LENT_BODY), false},
        {"not held in one piece", false, false, sizeof(OSTREL_LENT_BODY), false},
        {"a structure too small", true, false, sizeof(DWORD), false},
    };
    for (const auto &c : cases) {
        std::string held = body + std::string(16, '\0');
        BodyTransport transport(body.substr(8));
        CallEnvironment environment;
        environment.httpExtensionProc = &BodyProc;
        ExtensionCall call(transport, environment);
        CallSetup setup;
        setup.facts.method = "POST";
        setup.preload = reinterpret_cast<unsigned char *>(held.data());
        setup.preloadSize = 8;
        setup.connectionBodyBytes = body.size() - 8;
        setup.totalBytes = body.size();
        setup.wholeBody = c.held ? reinterpret_cast<unsigned char *>(held.data()) : nullptr;
        seen = BodySeen{};
        seen.readFirst = c.readFirst;
        seen.lendSize = c.lendSize;
        call.Prepare(setup);
        call.RunInline();
        EXPECT_EQ(seen.lent == TRUE, c.lent) << c.name;
        EXPECT_EQ(seen.lentBody, c.lent ? body : "") << c.name;
        EXPECT_EQ(seen.read, c.lent ? "" : body.substr(8)) << c.name << ": ReadClient gives what was not lent";
    }
}

} // namespace
} // namespace ostrel::host
