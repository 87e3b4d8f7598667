// Clients that hold what they can: slots at the connection limit, bodies
// that never end, replies never read. Small limits keep the tests short.

#include "host_test_fixture.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Bytes of the host's unnamed temporary files in `folder` (held replies,
// spooled bodies), seen through its descriptors.
std::uint64_t TemporaryBytes(pid_t pid, const std::string &folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        struct stat status {};
        if (!linkError && target.starts_with(folder + "/") && target.ends_with(" (deleted)") &&
            ::stat(entry.path().c_str(), &status) == 0)
            total += static_cast<std::uint64_t>(status.st_size);
    }
    return total;
}

// The most the host's temporary files took at any of the samples, taken
// every few milliseconds while it lives.
class TemporaryBytesWatch {
public:
    TemporaryBytesWatch(pid_t pid, std::string folder)
        : thread_([this, pid, folder = std::move(folder)](const std::stop_token &stop) {
              while (!stop.stop_requested()) {
                  const std::uint64_t now = TemporaryBytes(pid, folder);
                  if (now > most_.load())
                      most_.store(now);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    std::uint64_t Most() const { return most_.load(); }

private:
    std::atomic<std::uint64_t> most_{0};
    std::jthread thread_;
};

// The host's temporary files in a folder of the test's own.
class HostileClientsOnTheirOwnDisk : public HostileClients {
protected:
    void SetUp() override { ::setenv("TMPDIR", folder_.Path().c_str(), 1); }
    void TearDown() override {
        HostileClients::TearDown();
        ::unsetenv("TMPDIR");
    }

    std::unique_ptr<TemporaryBytesWatch> Watch() const {
        return std::make_unique<TemporaryBytesWatch>(host_->Pid(), folder_.Path().string());
    }

    ostrel::testing::TempFolder folder_;
};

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

TEST_F(HostileClients, SlowReadersWhoseCallsHaveEndedGiveUpTheirSlotsAtTheLimit) {
    // Every slot held by a client that asked for a large reply and reads
    // none of it: each call ends once its reply is held, and new connections
    // take the slots of those readers, as they would idle ones'.
    StartHost({"--max-connections", "8", "--send-buffer", "16384"});
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<RawClient>(Port(), 10s));
        ASSERT_TRUE(readers.back()->Send(Get(kScript + "/stream?n=3000000")));
    }
    // Each has its reply under way, so none is still in its head.
    for (auto &reader : readers)
        ASSERT_FALSE(reader->ReadSome(1).empty());
    for (int i = 0; i < 3; ++i) {
        RawClient legit(Port(), 5s);
        ASSERT_TRUE(legit.Send(Get(kScript + "/legit", "Connection: close\r\n")));
        const auto response = legit.Read();
        ASSERT_TRUE(response) << "the readers kept every slot, request " << i;
        EXPECT_EQ(response->body, "test extension: /legit\n");
    }
    std::size_t cut = 0;
    for (auto &reader : readers)
        cut += reader->ReadToEnd().size() < 3000000 ? 1 : 0;
    EXPECT_GE(cut, 1u) << "a reader made room";
}

TEST_F(HostileClients, PastWhatMayBeHeldOnlyAFewCallsWaitForClientsThatDoNotRead) {
    // Nothing may be held, and as many readers that take nothing as there
    // are threads to call the extension: four calls wait for their clients,
    // the others' writes fail at once, and a request of someone else finds
    // a thread long before the send timeout would free one.
    StartWithMetrics({"--body-memory", "0", "--temp-disk", "0", "--send-buffer", "16384", "--server-threads", "8",
                      "--extension-calls", "threads"});
    constexpr std::size_t kBytes = 3000000;
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<RawClient>(Port(), 10s));
        ASSERT_TRUE(readers.back()->Send(Get(kScript + "/stream?n=" + std::to_string(kBytes))));
    }
    for (auto &reader : readers)
        ASSERT_FALSE(reader->ReadSome(1).empty());
    RawClient legit(Port(), 5s);
    ASSERT_TRUE(legit.Send(Get(kScript + "/legit", "Connection: close\r\n")));
    const auto response = legit.Read();
    ASSERT_TRUE(response) << "every thread waits for a reader";
    EXPECT_EQ(response->body, "test extension: /legit\n");
    // Those that waited get the rest of their replies, the others little.
    std::size_t whole = 0;
    for (auto &reader : readers)
        whole += reader->ReadToEnd().size() > kBytes / 2 ? 1 : 0;
    EXPECT_EQ(whole, 4u);
    EXPECT_EQ(Sample("ostrel_host_reply_waits_refused_total"), 4);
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

// The process's address space, from /proc.
std::uint64_t AddressSpace(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST_F(HostileClients, HeadsThatAnnounceLargeBodiesTakeAddressSpaceOnlyAsTheirBytesCome) {
    // 300 heads announcing the largest body, 30 MB, with a few bytes of it:
    // all they take, connections included, stays within the default memory
    // budget, where reserving each body whole took 300 times 30 MB.
    constexpr std::uint64_t kBudget = 256 << 20;
    StartWithMetrics();
    const std::uint64_t before = AddressSpace(host_->Pid());
    std::vector<std::unique_ptr<RawClient>> heads;
    for (int i = 0; i < 300; ++i) {
        heads.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(heads.back()->Send(PostHead(kScript + "/echo", 30000000) + std::string(1000, 'b')));
    }
    // Every head has been read, and its body begun with the bytes that came with it.
    ASSERT_EQ(WaitForSample("ostrel_host_requests_in_flight", 300), 300);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t after = AddressSpace(host_->Pid());
    EXPECT_LT(after - before, kBudget) << before << " bytes before, " << after << " after";
}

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

TEST_F(HostileClientsOnTheirOwnDisk, HeldRepliesAllTogetherStayWithinTheTemporaryDiskBudget) {
    // Four unread 3 MB replies would hold some 8 MB in files, past the 1 MiB
    // each holds in memory; the budget takes part of them, and the writes of
    // the rest wait for their clients, as many as may wait at once.
    constexpr std::uint64_t kBudget = 4000000;
    constexpr std::size_t kBytes = 3000000;
    StartHost({"--temp-disk", std::to_string(kBudget), "--send-buffer", "16384", "--server-threads", "8",
               "--extension-calls", "threads"});
    const auto watch = Watch();
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<RawClient>(Port(), 30s));
        ASSERT_TRUE(readers.back()->Send(Get(kScript + "/stream?n=" + std::to_string(kBytes))));
    }
    for (int i = 0; i < 1000 && watch->Most() < kBudget - 1000000; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(watch->Most(), kBudget - 1000000) << "replies were held in files";
    EXPECT_LE(watch->Most(), kBudget);
    // Each reader then gets its reply whole, those whose writes waited too.
    const std::string expected = WrittenPattern(kBytes);
    for (auto &reader : readers) {
        const auto response = reader->Read();
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->body == expected) << response->body.size() << " bytes";
    }
    EXPECT_LE(watch->Most(), kBudget);
}

TEST_F(HostileClientsOnTheirOwnDisk, ABodyTheTemporaryDiskHasNoRoomForIsRefusedWith503) {
    constexpr std::uint64_t kBudget = 2000000;
    StartHost({"--body-memory", "65536", "--temp-disk", std::to_string(kBudget), "--preload", "1000"});
    const auto watch = Watch();
    const std::string body = WrittenPattern(1500000);
    // Most of a first body, past the memory, in a file.
    RawClient first(Port());
    ASSERT_TRUE(first.Send(PostHead(kScript + "/echo", body.size()) + body.substr(0, 1000000)));
    for (int i = 0; i < 1000 && watch->Most() < 900000; ++i)
        std::this_thread::sleep_for(10ms);
    const auto refused = [](RawClient &client, const std::string &what) {
        const auto response = client.Read();
        ASSERT_TRUE(response) << what;
        EXPECT_EQ(response->status, 503u) << what;
        EXPECT_EQ(response->Header("retry-after"), "10") << what;
        EXPECT_TRUE(client.ClosedByPeer()) << what;
    };
    // One that announces more than is left is refused before its body.
    RawClient announced(Port());
    ASSERT_TRUE(announced.Send(PostHead(kScript + "/echo", body.size()) + "{"));
    refused(announced, "announced");
    // A chunked one is refused once its next bytes find no room.
    RawClient chunked(Port());
    std::string chunks = "POST " + kScript + "/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100000)
        chunks += "186a0\r\n" + body.substr(at, 100000) + "\r\n";
    ASSERT_TRUE(chunked.Send(chunks + "0\r\n\r\n"));
    refused(chunked, "chunked");
    // The first one ends within the budget and is served whole.
    ASSERT_TRUE(first.Send(body.substr(1000000)));
    const auto echoed = first.Read();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200u);
    EXPECT_TRUE(echoed->body == body);
    EXPECT_LE(watch->Most(), kBudget);
}

} // namespace
} // namespace ostrel::host::testing
