// Bodies that their clients cut short: dropped, unless the extension has
// asked for them; then the call gets the bytes that arrived, marked, after
// the client has gone or stalled past the limits, never while it sends.

#include "host_test_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::host::testing {
namespace {

// A request that announces `announced` bytes of the pattern and sends `sent`.
std::string PartOfAPost(const std::string &path, std::size_t announced, std::size_t sent) {
    return "POST " + kScript + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(announced) +
           "\r\n\r\n" + WrittenPattern(sent);
}

class CutShortTest : public HostTest {
protected:
    void TakeCutShortBodies() {
        const auto taken = Ask(Get(kScript + "/take-cut-short"));
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->body, "taken\n");
    }
    int Calls() {
        const auto count = Ask(Get(kScript + "/count"));
        return count ? std::stoi(count->body) : -1;
    }
};

TEST_F(CutShortTest, WithoutTheExtensionsAskingABodyThatEndsEarlyIsDropped) {
    StartHost();
    const int before = Calls();
    {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(PartOfAPost("/upload", 100000, 40000)));
        client.ShutdownWrite();
        EXPECT_TRUE(client.ReadToEnd().empty());
    }
    // No call was made: the next one counts one more than before, for itself.
    EXPECT_EQ(Calls(), before + 1);
    EXPECT_EQ(Ask(Get(kScript + "/events"))->body, "");
}

TEST_F(CutShortTest, WhatArrivedOfABodyWhoseClientWentIsTheCallsBody) {
    StartHost();
    TakeCutShortBodies();
    {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(PartOfAPost("/upload", 1000000, 300000)));
        client.Close();
    }
    const std::string events = WaitForEvent("cut short /upload");
    EXPECT_NE(events.find("cut short /upload: 300000 of 300000 bytes, as sent"), std::string::npos) << events;
    // A chunked body is cut short as well, after its last whole chunk's bytes.
    {
        RawClient client(Port());
        ASSERT_TRUE(client.Send("POST " + kScript +
                                "/chunked HTTP/1.1\r\nHost: localhost\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nef"));
        client.ShutdownWrite();
        EXPECT_TRUE(client.ReadToEnd().empty()) << "the reply reached no one";
    }
    EXPECT_NE(WaitForEvent("cut short /chunked").find("cut short /chunked: 6 of 6 bytes, as sent"), std::string::npos);
    // A body that ends with nothing of it sent is no call.
    const int before = Calls();
    {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(PartOfAPost("/empty", 100, 0)));
        client.Close();
    }
    EXPECT_EQ(Calls(), before + 1);
    EXPECT_EQ(Ask(Get(kScript + "/events"))->body.find("/empty"), std::string::npos);
}

TEST_F(CutShortTest, AStalledBodyHoldsNoThreadAndCountsOnceItsTimeHasPassed) {
    // One server thread: had the stalled body been handed on, the next request would wait for it.
    StartHost({"--server-threads", "1", "--extension-calls", "threads", "--body-timeout", "1"});
    TakeCutShortBodies();
    RawClient stalled(Port());
    ASSERT_TRUE(stalled.Send(PartOfAPost("/stalled", 100000, 5000)));
    const auto meanwhile = Ask(Get(kScript + "/meanwhile"));
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->body, "test extension: /meanwhile\n");
    const std::string events = WaitForEvent("cut short /stalled");
    EXPECT_NE(events.find("cut short /stalled: 5000 of 5000 bytes, as sent"), std::string::npos) << events;
    EXPECT_TRUE(stalled.ReadToEnd().empty()) << "the stalled client is closed without a reply";
}

TEST_F(CutShortTest, AWholeBodyIsNeverMarked) {
    StartHost();
    TakeCutShortBodies();
    const auto response =
        Ask("POST " + kScript + "/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(Ask(Get(kScript + "/events"))->body, "");
}

} // namespace
} // namespace ostrel::host::testing
