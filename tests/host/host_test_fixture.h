#pragma once
// A running host on a free loopback port, serving the test extension.

#include "host_process.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::host::testing {

inline const std::string kScript = "/scripts/OstrelHelper.dll";

// What the test extension's /stream and /pending write: "a" to "z" over and over.
inline std::string WrittenPattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// A client that reads slowly as the extension writes gets each reply whole
// and in order, and its connection goes on; `connect` opens one.
inline void ExpectSlowReadersGetWholeReplies(const std::function<std::unique_ptr<RawClient>()> &connect) {
    for (const std::size_t bytes : {600000u, 3000000u}) {
        const std::unique_ptr<RawClient> client = connect();
        client->ReadSlowly(131072, std::chrono::milliseconds(2));
        ASSERT_TRUE(client->Send(Get(kScript + "/pending?n=" + std::to_string(bytes))));
        const auto response = client->Read();
        ASSERT_TRUE(response) << bytes;
        EXPECT_TRUE(response->body == WrittenPattern(bytes)) << bytes << ": " << response->body.size() << " bytes";
        ASSERT_TRUE(client->Send(Get(kScript + "/next")));
        const auto next = client->Read();
        ASSERT_TRUE(next) << bytes;
        EXPECT_EQ(next->body, "test extension: /next\n");
    }
}

// Host options under which a thread writing to clients that do not read
// would keep the next request waiting 30 s: one server thread, a long send
// timeout, and a send buffer too small for the kernel to take the replies.
inline const std::vector<std::string> kOneThreadSmallSendBuffer{
    "--server-threads", "1", "--extension-calls", "threads", "--send-timeout", "30", "--send-buffer", "16384"};

// Clients that ask for replies of several MB and read none of them leave the
// server's thread free for the next request, and each later gets its reply
// whole and in order; `connect` opens a client with the given time limit.
inline void ExpectUnreadRepliesLeaveTheThreadFree(
    const std::function<std::unique_ptr<RawClient>(std::chrono::milliseconds)> &connect) {
    constexpr std::size_t kBytes = 3000000;
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(connect(std::chrono::seconds(30)));
        ASSERT_TRUE(readers.back()->Send(Get(kScript + "/stream?n=" + std::to_string(kBytes))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::unique_ptr<RawClient> next = connect(std::chrono::seconds(5));
    ASSERT_TRUE(next->Send(Get(kScript + "/next")));
    const auto response = next->Read();
    ASSERT_TRUE(response) << "the server thread was still writing to a client that does not read";
    EXPECT_EQ(response->body, "test extension: /next\n");
    const std::string expected = WrittenPattern(kBytes);
    for (auto &reader : readers) {
        const auto stream = reader->Read();
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->status, 200u);
        EXPECT_TRUE(stream->body == expected) << stream->body.size() << " bytes";
    }
}

class HostTest : public ::testing::Test {
protected:
    void StartHost(std::vector<std::string> extra = {}, bool captureStderr = false) {
        std::vector<std::string> args{"--extension", TestExtension(), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = std::make_unique<HostProcess>(std::move(args), captureStderr);
        ASSERT_TRUE(host_->Started()) << "host did not start: " << host_->Output();
    }

    void TearDown() override {
        if (host_ && host_->Pid() > 0) {
            host_->Signal(SIGTERM);
            EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
        }
    }

    // Starts the host with a metrics endpoint on a free port and reads its port.
    void StartWithMetrics(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--metrics-listen", "127.0.0.1:0"});
        StartHost(std::move(extra));
        const std::string line = host_->WaitForLine("metrics on ");
        const std::string prefix = "metrics on http://127.0.0.1:";
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("/metrics")) << host_->Output();
        metricsPort_ = static_cast<std::uint16_t>(std::atoi(line.substr(prefix.size()).c_str()));
        ASSERT_NE(metricsPort_, 0) << line;
    }

    std::uint16_t Port() const { return host_->Port(); }

    std::optional<Response> AskMetrics(const std::string &request) { return RoundTrip(metricsPort_, request); }

    // One sample's value from /metrics, by its name with labels; -1 when absent.
    double Sample(const std::string &name) {
        const auto scrape = AskMetrics(Get("/metrics"));
        if (!scrape || scrape->status != 200)
            return -1;
        std::istringstream lines(scrape->body);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(name + " "))
                return std::stod(line.substr(name.size() + 1));
        return -1;
    }

    // Polls a sample until it has the value (bounded); returns the last seen.
    double WaitForSample(const std::string &name, double value) {
        double seen = -1;
        for (int i = 0; i < 400 && (seen = Sample(name)) != value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return seen;
    }

    std::optional<Response> Ask(const std::string &request, bool headRequest = false) {
        return RoundTrip(Port(), request, headRequest);
    }

    // Polls the extension's record of failed I/O until it mentions `what`.
    // The bound only ends a test whose event never comes: under
    // ThreadSanitizer on a loaded machine, cutting off a call that writes
    // 500 MB to a client that reads none of it has taken more than 20 s.
    std::string WaitForEvent(const std::string &what) {
        std::string events;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < until) {
            const auto response = Ask(Get(kScript + "/events"));
            if (response)
                events = response->body;
            if (events.find(what) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return events;
    }

    std::unique_ptr<HostProcess> host_;
    std::uint16_t metricsPort_ = 0;
};

} // namespace ostrel::host::testing
