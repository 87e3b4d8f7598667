#pragma once
// A running host on a free loopback port, serving the test extension.

#include "host_process.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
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

    std::uint16_t Port() const { return host_->Port(); }

    std::optional<Response> Ask(const std::string &request, bool headRequest = false) {
        return RoundTrip(Port(), request, headRequest);
    }

    // Polls the extension's record of failed I/O until it mentions `what`.
    std::string WaitForEvent(const std::string &what) {
        std::string events;
        for (int i = 0; i < 400; ++i) {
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
};

} // namespace ostrel::host::testing
