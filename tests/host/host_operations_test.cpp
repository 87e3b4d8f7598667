// The operator's side of the running host: the health check and metrics
// endpoint on an address of its own, and the drain on SIGTERM.

#include "host_test_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::host::testing {
namespace {

class HostOperationsTest : public HostTest {
protected:
    // Polls the health check until it answers `status` (bounded).
    std::optional<Response> WaitForHealth(unsigned status) {
        std::optional<Response> health;
        for (int i = 0; i < 400; ++i) {
            health = AskMetrics(Get("/healthz"));
            if (health && health->status == status)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return health;
    }
};

TEST_F(HostOperationsTest, PrintsTheMetricsLineAfterTheListeningLine) {
    StartWithMetrics();
    EXPECT_TRUE(host_->Output().starts_with(host_->ListeningLine() + "\nmetrics on ")) << host_->Output();
    EXPECT_NE(metricsPort_, Port());
}

TEST_F(HostOperationsTest, AnswersTheHealthCheckOnlyOnItsOwnAddress) {
    StartWithMetrics();
    const auto health = AskMetrics(Get("/healthz"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
    EXPECT_EQ(health->body, "serving\n");
    EXPECT_EQ(health->Header("cache-control"), "no-store");

    const auto head = RoundTrip(metricsPort_, Get("/healthz", "", "HEAD"), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);

    struct Case {
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {Get("/nothing-here"), 404},
        {Get("/healthz/more"), 404},
        {Get("/healthz", "Content-Length: 0\r\n", "POST"), 405},
        {Get(kScript + "/echo"), 404},
    };
    for (const auto &c : cases) {
        const auto response = AskMetrics(c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, c.status) << c.request;
    }

    // The public listener knows neither path: both go to the site's own routes.
    for (const char *path : {"/healthz", "/metrics"}) {
        const auto onPublic = Ask(Get(path));
        ASSERT_TRUE(onPublic) << path;
        EXPECT_NE(onPublic->body, "serving\n") << path;
        EXPECT_EQ(onPublic->body.find("ostrel_host_"), std::string::npos) << path;
    }
}

TEST_F(HostOperationsTest, KeepsTheScrapersConnection) {
    StartWithMetrics();
    RawClient client(metricsPort_);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(Get("/healthz")));
        const auto response = client.Read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status, 200u);
    }
}

TEST_F(HostOperationsTest, HoldsAFewScrapersConnectionsAndClosesTheLongestIdleFirst) {
    constexpr std::size_t kMaxMetricsConnections = 16; // the host's bound
    StartWithMetrics();
    const auto asked = [](RawClient &client) {
        const auto health = client.Send(Get("/healthz")) ? client.Read() : std::nullopt;
        return health && health->status == 200;
    };
    std::vector<std::unique_ptr<RawClient>> kept;
    for (std::size_t i = 0; i < kMaxMetricsConnections; ++i) {
        kept.push_back(std::make_unique<RawClient>(metricsPort_, std::chrono::seconds(5)));
        ASSERT_TRUE(asked(*kept.back())) << i;
    }
    // The first asks again, so the second has now waited longest.
    ASSERT_TRUE(asked(*kept.front()));
    // Newcomers that never ask take the places of those idle longest, in order.
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (std::size_t i = 1; i < kMaxMetricsConnections; ++i) {
        newcomers.push_back(std::make_unique<RawClient>(metricsPort_));
        ASSERT_TRUE(kept[i]->ClosedByPeer()) << i;
    }
    EXPECT_TRUE(asked(*kept.front()));
}

TEST_F(HostOperationsTest, DrainsOnSigtermWhileStillServing) {
    StartWithMetrics({"--drain-seconds", "600"});
    host_->Signal(SIGTERM);
    const auto health = WaitForHealth(503);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503u);
    EXPECT_EQ(health->body, "draining\n");

    // New connections are still taken and served, and kept alive.
    const auto served = Ask(Get(kScript + "/x"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);
    EXPECT_EQ(served->body, "test extension: /x\n");
    EXPECT_NE(served->Header("connection"), "close");

    // A second stop signal ends the drain early.
    host_->Signal(SIGTERM);
    EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
}

TEST_F(HostOperationsTest, StopsByItselfOnceTheDrainTimeHasPassed) {
    StartWithMetrics({"--drain-seconds", "0.3"});
    host_->Signal(SIGTERM);
    EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
}

TEST_F(HostOperationsTest, SigintStopsWithoutTheDrain) {
    // A drain far longer than the wait: only a stop without it ends in time.
    StartWithMetrics({"--drain-seconds", "3600"});
    host_->Signal(SIGINT);
    EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
}

TEST_F(HostOperationsTest, ReportsStoppingWhileRequestsInFlightFinish) {
    StartWithMetrics();
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/sleep?ms=3000")));
    std::string received = client.ReadUntil("start\n");
    ASSERT_NE(received.find("start\n"), std::string::npos) << received;
    host_->Signal(SIGTERM);
    const auto health = WaitForHealth(503);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503u);
    EXPECT_EQ(health->body, "stopping\n");
    received += client.ReadToEnd();
    EXPECT_TRUE(received.ends_with("start\ndone\n")) << received;
    EXPECT_EQ(host_->WaitForExit(), 0);
}

TEST_F(HostOperationsTest, CountsWhatThePublicListenerServed) {
    StartWithMetrics({"--max-body", "1000"});
    EXPECT_EQ(Sample("ostrel_host_requests_total{code=\"2xx\"}"), 0);
    const std::string big = "POST " + kScript + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n";
    const std::string echo = "POST " + kScript + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {Get(kScript + "/x"), 200}, {echo, 200}, {Get("/"), 302}, {Get("/elsewhere"), 404}, {big, 413},
    };
    std::size_t sent = 0;
    for (const auto &c : cases) {
        const auto response = Ask(c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, c.status) << c.request;
        sent += c.request.size();
    }
    // The scrapes themselves are not counted: they reach another listener.
    EXPECT_EQ(WaitForSample("ostrel_host_request_duration_seconds_count", 5), 5);
    EXPECT_EQ(Sample("ostrel_host_requests_total{code=\"2xx\"}"), 2);
    EXPECT_EQ(Sample("ostrel_host_requests_total{code=\"3xx\"}"), 1);
    EXPECT_EQ(Sample("ostrel_host_requests_total{code=\"4xx\"}"), 2);
    EXPECT_EQ(Sample("ostrel_host_requests_total{code=\"5xx\"}"), 0);
    EXPECT_EQ(Sample("ostrel_host_request_duration_seconds_bucket{le=\"+Inf\"}"), 5);
    EXPECT_EQ(Sample("ostrel_host_connections_accepted_total"), 5);
    // Every byte of the heads and of the one body read; the refused body never was.
    EXPECT_EQ(Sample("ostrel_host_request_bytes_total"), static_cast<double>(sent));
    EXPECT_GT(Sample("ostrel_host_reply_bytes_total"), 0);
    EXPECT_EQ(Sample("ostrel_uploads_stored_total"), 0);
    EXPECT_EQ(WaitForSample("ostrel_host_requests_in_flight", 0), 0);
    // This extension offers no count of its sessions: the gauge is absent.
    EXPECT_EQ(Sample("ostrel_rest_sessions_open"), -1);
}

TEST_F(HostOperationsTest, GaugesTheOpenConnectionsAndTheRequestsInFlight) {
    StartWithMetrics();
    RawClient idle(Port());
    ASSERT_TRUE(idle.Connected());
    EXPECT_EQ(WaitForSample("ostrel_host_connections_open", 1), 1);

    RawClient busy(Port());
    ASSERT_TRUE(busy.Send(Get(kScript + "/sleep?ms=2000")));
    ASSERT_NE(busy.ReadUntil("start\n").find("start\n"), std::string::npos);
    EXPECT_EQ(Sample("ostrel_host_requests_in_flight"), 1);
    EXPECT_EQ(Sample("ostrel_host_connections_open"), 2);
    busy.ReadUntil("done\n");
    EXPECT_EQ(WaitForSample("ostrel_host_requests_in_flight", 0), 0);
    idle.Close();
    busy.Close();
    EXPECT_EQ(WaitForSample("ostrel_host_connections_open", 0), 0);
}

TEST_F(HostOperationsTest, GaugesTheTemporaryDiskAndItsBudget) {
    // By default a quarter of what the temporary folder has free.
    StartWithMetrics();
    const auto space = std::filesystem::space(std::filesystem::temp_directory_path());
    const double limit = Sample("ostrel_host_temp_disk_limit_bytes");
    EXPECT_GT(limit, 0);
    EXPECT_LE(limit, static_cast<double>(space.available) / 4 * 1.1);
    EXPECT_GE(limit, static_cast<double>(space.available) / 4 * 0.9);
    EXPECT_EQ(Sample("ostrel_host_temp_disk_bytes"), 0);
    host_->Signal(SIGTERM);
    ASSERT_EQ(host_->WaitForExit(), 0);

    // A reply held for a client that does not read takes some of it, and
    // gives it back once the client has had it.
    StartWithMetrics({"--temp-disk", "50000000", "--send-buffer", "16384"});
    EXPECT_EQ(Sample("ostrel_host_temp_disk_limit_bytes"), 50000000);
    RawClient reader(Port());
    ASSERT_TRUE(reader.Send(Get(kScript + "/stream?n=3000000")));
    double held = 0;
    for (int i = 0; i < 400 && (held = Sample("ostrel_host_temp_disk_bytes")) < 1000000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(held, 1000000);
    EXPECT_LE(held, 3000000);
    const auto reply = reader.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), 3000000u);
    EXPECT_EQ(WaitForSample("ostrel_host_temp_disk_bytes", 0), 0);
}

TEST_F(HostOperationsTest, CountsTheConnectionsEvictedAtTheLimit) {
    StartWithMetrics({"--max-connections", "2"});
    const std::string idle = "ostrel_host_connections_evicted_total{stage=\"idle\"}";
    EXPECT_EQ(Sample(idle), 0);
    // Two kept-alive connections fill the server; a third makes one of them go.
    RawClient first(Port());
    RawClient second(Port());
    for (RawClient *client : {&first, &second}) {
        ASSERT_TRUE(client->Send(Get(kScript + "/x")));
        ASSERT_TRUE(client->Read());
    }
    const auto third = Ask(Get(kScript + "/third"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "test extension: /third\n");
    EXPECT_GE(WaitForSample(idle, 1), 1);
    EXPECT_EQ(Sample("ostrel_host_connections_evicted_total{stage=\"body\"}"), 0);
    EXPECT_EQ(Sample("ostrel_host_connections_accepted_total"), 3);
}

TEST_F(HostOperationsTest, GaugesARequestTheExtensionHoldsUntouched) {
    StartWithMetrics();
    RawClient client(Port());
    // Queued on the extension's worker, which waits before it touches the request.
    ASSERT_TRUE(client.Send(Get(kScript + "/pending?ms=1500")));
    EXPECT_EQ(WaitForSample("ostrel_extension_requests_queued", 1), 1);
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "answered later\n");
    EXPECT_EQ(WaitForSample("ostrel_extension_requests_queued", 0), 0);
    // A request answered on the calling thread never waits in the queue.
    ASSERT_TRUE(Ask(Get(kScript + "/x")));
    EXPECT_EQ(Sample("ostrel_extension_requests_queued"), 0);
}

std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HostOperationsTest, ReopensTheAccessLogOnSigusr1) {
    namespace fs = std::filesystem;
    const fs::path folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    const fs::path log = folder / "access.log";
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"--extension", TestExtension(), "--listen",
                                                                   "127.0.0.1:0", "--access-log", log.string()},
                                          true);
    ASSERT_TRUE(host_->Started()) << host_->Output();
    ASSERT_TRUE(Ask(Get(kScript + "/before-rotation")));
    // The line is written once the call has ended, which may be after the client has its reply.
    for (int i = 0; i < 400 && ReadFile(log).find("/before-rotation") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(ReadFile(log).find("/before-rotation"), std::string::npos);

    // What logrotate does: move the file away, then tell the server.
    fs::rename(log, folder / "access.log.1");
    host_->Signal(SIGUSR1);
    std::string fresh;
    for (int i = 0; i < 400 && fresh.find("/after-rotation") == std::string::npos; ++i) {
        ASSERT_TRUE(Ask(Get(kScript + "/after-rotation")));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fresh = ReadFile(log);
    }
    EXPECT_NE(fresh.find("/after-rotation"), std::string::npos);
    EXPECT_EQ(fresh.find("/before-rotation"), std::string::npos) << fresh;
    EXPECT_NE(ReadFile(folder / "access.log.1").find("/before-rotation"), std::string::npos);

    // A log that cannot be reopened keeps the old file in use; the server goes on.
    fs::rename(log, folder / "access.log.2");
    fs::create_directory(log);
    host_->Signal(SIGUSR1);
    EXPECT_TRUE(host_->WaitForOutput("[error] SIGUSR1: cannot reopen access log " + log.string())) << host_->Output();
    const auto served = Ask(Get(kScript + "/still-logged"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);
    for (int i = 0; i < 400 && ReadFile(folder / "access.log.2").find("/still-logged") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(ReadFile(folder / "access.log.2").find("/still-logged"), std::string::npos);
    host_->Signal(SIGTERM);
    EXPECT_EQ(host_->WaitForExit(), 0);
    host_.reset();
    fs::remove_all(folder);
}

// systemctl reload sends SIGHUP whether or not the host has TLS listeners.
TEST_F(HostOperationsTest, SighupWithoutTlsLeavesTheServerServing) {
    StartHost({}, true);
    RawClient kept(Port());
    ASSERT_TRUE(kept.Send(Get(kScript + "/before")));
    ASSERT_NE(kept.ReadUntil("test extension: /before\n").find("test extension: /before\n"), std::string::npos);
    host_->Signal(SIGHUP);
    EXPECT_TRUE(host_->WaitForOutput("[info] SIGHUP: no TLS listener, nothing to reload")) << host_->Output();
    // The connection open before it and a new one are both served.
    ASSERT_TRUE(kept.Send(Get(kScript + "/after")));
    EXPECT_NE(kept.ReadUntil("test extension: /after\n").find("test extension: /after\n"), std::string::npos);
    const auto fresh = Ask(Get(kScript + "/new"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200u);
}

TEST(HostOperationsStart, RefusesBadOperationsSettings) {
    // A port that is taken: the metrics endpoint's own.
    HostProcess first({"--extension", TestExtension(), "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"});
    ASSERT_TRUE(first.Started()) << first.Output();
    const std::string line = first.WaitForLine("metrics on http://127.0.0.1:");
    ASSERT_FALSE(line.empty()) << first.Output();
    const std::string taken = line.substr(std::string("metrics on http://").size(),
                                          line.size() - std::string("metrics on http:///metrics").size());

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"--metrics-listen", "nowhere"}, 2, "--metrics-listen expects ADDR:PORT"},
        {{"--drain-seconds", "-1"}, 2, "--drain-seconds expects a number of seconds"},
        {{"--drain-seconds", "soon"}, 2, "--drain-seconds expects a number of seconds"},
        {{"--metrics-listen", taken}, 1, "cannot listen for metrics on " + taken},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"--extension", TestExtension(), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = RunHostToExit(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back() << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitForExit(), 0);
}

} // namespace
} // namespace ostrel::host::testing
