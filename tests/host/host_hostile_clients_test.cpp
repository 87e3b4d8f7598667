// Clients that hold what they can: slots at the connection limit, bodies
// that never end, replies never read. Small limits keep the tests short.

#include "host_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::host::testing {
namespace {

using namespace std::chrono_literals;

std::string PostHead(const std::string &target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A connection that has had one reply and now waits, kept alive.
std::unique_ptr<RawClient> IdleConnection(std::uint16_t port) {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_TRUE(client->Send(Get(kScript + "/idle")));
    EXPECT_TRUE(client->Read());
    return client;
}

// A connection that has sent part of its head and then nothing.
std::unique_ptr<RawClient> SlowHead(std::uint16_t port) {
    auto client = std::make_unique<RawClient>(port, 3s);
    EXPECT_TRUE(client->Send("GET " + kScript + "/slow HTTP/1.1\r\nHost: localhost\r\nX-A: "));
    return client;
}

std::string CountOfCalls(HostTest &, std::uint16_t port) {
    const auto count = RoundTrip(port, Get(kScript + "/count"));
    return count ? count->body : "";
}

class HostileClients : public HostTest {};

TEST_F(HostileClients, ANewConnectionTakesTheSlotOfTheLeastDeservingNeverOfARequestInTheExtension) {
    StartHost({"--max-connections", "3"});
    RawClient busy(Port());
    ASSERT_TRUE(busy.Send(Get(kScript + "/sleep?ms=1500", "Connection: close\r\n")));
    ASSERT_NE(busy.ReadUntil("start\n").find("start\n"), std::string::npos);
    auto slowHead = SlowHead(Port());
    std::this_thread::sleep_for(50ms);
    auto idle = IdleConnection(Port());
    // The host files a connection as idle once the call has ended, a moment
    // after the client has read the reply.
    std::this_thread::sleep_for(100ms);

    // Full: the idle connection goes first, though the slow head is older.
    RawClient first(Port());
    ASSERT_TRUE(first.Send(Get(kScript + "/sleep?ms=1000", "Connection: close\r\n")));
    ASSERT_NE(first.ReadUntil("start\n").find("start\n"), std::string::npos);
    EXPECT_TRUE(idle->ClosedByPeer()) << "the idle connection made room";

    // Still full, now of requests inside the extension and the slow head.
    const auto second = RoundTrip(Port(), Get(kScript + "/second", "Connection: close\r\n"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "test extension: /second\n");
    EXPECT_TRUE(slowHead->ClosedByPeer()) << "the slow head made room";

    // The requests inside the extension are served to their end.
    EXPECT_TRUE(busy.ReadToEnd().ends_with("done\n"));
    EXPECT_TRUE(first.ReadToEnd().ends_with("done\n"));
}

TEST_F(HostileClients, ALegitimateRequestIsAnsweredWhileEveryOtherSlotIsHeld) {
    StartHost({"--max-connections", "20"});
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(SlowHead(Port()));
    for (int i = 0; i < 10; ++i)
        held.push_back(IdleConnection(Port()));
    for (int i = 0; i < 5; ++i) {
        const auto response = RoundTrip(Port(), Get(kScript + "/legit"));
        ASSERT_TRUE(response) << "request " << i;
        EXPECT_EQ(response->body, "test extension: /legit\n");
    }
}

TEST_F(HostileClients, StalledUploadsDoNotStopOtherRequests) {
    // Fewer server threads than stalled uploads: none of them may hold one.
    StartHost({"--server-threads", "2", "--extension-calls", "threads"});
    std::vector<std::unique_ptr<RawClient>> uploads;
    for (int i = 0; i < 30; ++i) {
        uploads.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(uploads.back()->Send(PostHead(kScript + "/echo", 1000000) + std::string(60000, 'u')));
    }
    std::this_thread::sleep_for(200ms);
    const auto response = RoundTrip(Port(), Get(kScript + "/style.css"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "test extension: /style.css\n");
    EXPECT_EQ(CountOfCalls(*this, Port()), "2") << "no stalled upload reached the extension";

    // One that completes its body is then served whole.
    RawClient complete(Port());
    ASSERT_TRUE(complete.Send(PostHead(kScript + "/echo", 200000)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(complete.Send(std::string(200000, 'c')));
    const auto echoed = complete.Read();
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->body == std::string(200000, 'c'));
}

TEST_F(HostileClients, ABodyLargerThanTheMemoryBudgetIsHeldInAFileAndReadWhole) {
    StartHost({"--body-memory", "65536", "--preload", "1000"});
    std::string body;
    for (int i = 0; body.size() < 3000000; ++i)
        body += std::to_string(i) + ",";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(clients.back()->Send(PostHead(kScript + "/consume", body.size()) + body));
    }
    for (auto &client : clients) {
        const auto response = client->Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, std::to_string(body.size()) + " bytes\n");
    }
    const auto echoed = RoundTrip(Port(), PostHead(kScript + "/echo", body.size()) + body);
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->body == body) << "byte for byte, preload and the rest in order";
    EXPECT_EQ(echoed->Header("x-preloaded"), "1000");
}

} // namespace
} // namespace ostrel::host::testing

namespace ostrel::host::testing {
namespace {

TEST_F(HostileClients, AReplyItsClientReadsSlowlyArrivesWholeAndInOrder) {
    // A client that reads slowly as the extension writes, through small
    // buffers: each write finds part of the earlier ones held, sends what fits
    // of them first and holds the rest behind them, in memory and in the file.
    StartHost({"--send-buffer", "16384"});
    ExpectSlowReadersGetWholeReplies([this] { return std::make_unique<RawClient>(Port(), 10s); });
}

TEST_F(HostileClients, AReplyItsClientDoesNotReadLeavesTheWorkerFree) {
    // Replies of several MB are held in memory and then in a file.
    StartHost(kOneThreadSmallSendBuffer);
    ExpectUnreadRepliesLeaveTheThreadFree(
        [this](std::chrono::milliseconds timeout) { return std::make_unique<RawClient>(Port(), timeout); });
}

} // namespace
} // namespace ostrel::host::testing
