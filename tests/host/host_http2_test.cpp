// HTTP/2 end to end: the real host and the test extension, driven by the
// clients people use (curl over TLS by ALPN and in the clear by prior
// knowledge, nghttp), beside the same requests over HTTP/1.1.

#include "host_test_fixture.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::host::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(size);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::size_t Count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A host with a plain and a TLS listener, its access log and metrics.
class Http2Test : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = MakeTempFolder();
        ASSERT_FALSE(folder_.empty());
        cert_ = MakeTestCertificate(folder_, "h2", KeyKind::Ec, "Ostrel Http2");
        host_ = std::make_unique<HostProcess>(std::vector<std::string>{
            "--extension", TestExtension(), "--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--tls-cert",
            cert_.certFile, "--tls-key", cert_.keyFile, "--access-log", (folder_ / "access.log").string(),
            "--metrics-listen", "127.0.0.1:0", "--http2-max-calls", "100"});
        ASSERT_TRUE(host_->Started()) << host_->Output();
        const auto lines = host_->Lines(3);
        ASSERT_EQ(lines.size(), 3u) << host_->Output();
        plain_ = "http://127.0.0.1:" + std::to_string(PortOfLine(lines[0])) + kScript;
        tlsPort_ = std::to_string(PortOfLine(lines[1]));
        secure_ = "https://localhost:" + tlsPort_ + kScript;
        metrics_ = lines[2].substr(lines[2].find("http://"));
    }

    void TearDown() override {
        if (host_ && host_->Pid() > 0) {
            host_->Signal(SIGTERM);
            EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
        }
        fs::remove_all(folder_);
    }

    // curl with the test CA and localhost on the loopback address.
    ProgramRun Curl(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-s", "--cacert", cert_.caFile, "--resolve", "localhost:" + tlsPort_ + ":127.0.0.1"});
        return RunProgram("curl", args);
    }

    // Each way a client may come: curl's option and the base URL.
    struct Way {
        const char *what;
        std::string option;
        std::string base;
        const char *version; // as curl reports it
    };
    std::vector<Way> Ways() const {
        return {{"HTTP/1.1 in the clear", "--http1.1", plain_, "1.1"},
                {"HTTP/2 by prior knowledge", "--http2-prior-knowledge", plain_, "2"},
                {"HTTP/1.1 over TLS", "--http1.1", secure_, "1.1"},
                {"HTTP/2 over TLS by ALPN", "--http2", secure_, "2"}};
    }

    fs::path folder_;
    TestCertificate cert_;
    std::unique_ptr<HostProcess> host_;
    std::string plain_, secure_, tlsPort_, metrics_;
};

// What the extension reads of a request, but the client's port.
std::string WithoutPort(const std::string &vars) {
    std::istringstream lines(vars);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("REMOTE_PORT="))
            out += line + "\n";
    return out;
}

TEST_F(Http2Test, TheExtensionSeesWhatItSeesOverHttp11ButTheProtocol) {
    std::map<std::string, std::string> seen; // by base URL, over HTTP/1.1
    for (const Way &way : Ways()) {
        SCOPED_TRACE(way.what);
        const ProgramRun run = Curl({way.option, "-w", "\n%{http_code} %{http_version}", "-H", "X-Custom-Thing: a b",
                                     "-H", "Pragma: no-cache", way.base + "/vars/x%20y?q=1&r=%C3%A9"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto tail = run.output.rfind('\n');
        EXPECT_EQ(run.output.substr(tail + 1), std::string("200 ") + way.version);
        std::string vars = WithoutPort(run.output.substr(0, tail));
        const bool http2 = std::string(way.version) == "2";
        const std::string protocol = http2 ? "SERVER_PROTOCOL=HTTP/2\n" : "SERVER_PROTOCOL=HTTP/1.1\n";
        ASSERT_NE(vars.find(protocol), std::string::npos) << vars;
        EXPECT_NE(vars.find("HTTP_X_CUSTOM_THING=a b\n"), std::string::npos) << vars;
        vars.replace(vars.find(protocol), protocol.size(), "");
        if (!http2)
            seen[way.base] = vars;
        else
            EXPECT_EQ(vars, seen[way.base]);
    }
}

TEST_F(Http2Test, BodiesGoBothWaysByteExact) {
    const fs::path upload = folder_ / "upload.bin";
    const std::string bytes = RandomBytes(3 << 20);
    std::ofstream(upload, std::ios::binary) << bytes;
    for (const Way &way : Ways()) {
        SCOPED_TRACE(way.what);
        if (std::string_view(way.version) == "2") {
            // Debian's curl (7.88) sends bodies of more than some 200 KB
            // wrongly over HTTP/2 now and then (curl issue 10591): nghttp posts them.
            const std::string base = way.base == secure_ ? "https://127.0.0.1:" + tlsPort_ + kScript : way.base;
            const ProgramRun run = RunProgram("nghttp", {"-d", upload.string(), base + "/echo"});
            ASSERT_EQ(run.exitCode, 0);
            EXPECT_TRUE(run.output == bytes) << run.output.size() << " bytes back";
            continue;
        }
        const fs::path echoed = folder_ / "echoed.bin";
        const ProgramRun run = Curl({way.option, "--data-binary", "@" + upload.string(), "-o", echoed.string(), "-w",
                                     "%{http_code}", way.base + "/echo"});
        ASSERT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "200");
        EXPECT_TRUE(ReadFile(echoed) == bytes) << fs::file_size(echoed) << " bytes back";
    }
}

// Framed by the stream's end when the extension gives no length; one that
// gives a length and falls short is reset, never taken for whole.
TEST_F(Http2Test, RepliesEndWithTheirStreamAndAShortOneIsReset) {
    for (const std::string &base : {plain_, secure_}) {
        const std::string option = base == plain_ ? "--http2-prior-knowledge" : "--http2";
        const ProgramRun unframed = Curl({option, base + "/stream?n=1000000"});
        ASSERT_EQ(unframed.exitCode, 0);
        EXPECT_TRUE(unframed.output == WrittenPattern(1000000)) << unframed.output.size() << " bytes";

        const ProgramRun cut = Curl({option, base + "/pending?n=20&length=10"});
        ASSERT_EQ(cut.exitCode, 0);
        EXPECT_EQ(cut.output, WrittenPattern(10));

        const ProgramRun shortReply = Curl({option, base + "/pending?n=5&length=10"});
        EXPECT_EQ(shortReply.exitCode, 92) << "curl should see the stream reset: " << shortReply.output;
    }
}

// nghttp asks for the same URI a hundred times at once on one connection:
// the calls answer only once all hundred are inside the extension together.
TEST_F(Http2Test, AHundredStreamsOfOneConnectionAreServedAtOnce) {
    for (const std::string &base : {plain_, secure_}) {
        const ProgramRun run = RunProgram("nghttp", {"-m", "100", base + "/gather?n=100"}, std::chrono::seconds(60));
        EXPECT_EQ(run.exitCode, 0) << run.output.substr(0, 200);
        EXPECT_EQ(Count(run.output, "gathered 100\n"), 100u) << run.output.substr(0, 200);
    }
}

TEST_F(Http2Test, TheAccessLogAndTheMetricsSayWhichProtocol) {
    for (const Way &way : Ways())
        ASSERT_EQ(Curl({way.option, way.base + "/next"}).exitCode, 0) << way.what;
    std::string log;
    std::string metrics;
    // A request is logged and counted once its reply has gone, which the client may see first.
    for (int i = 0; i < 200; ++i) {
        log = ReadFile(folder_ / "access.log");
        metrics = Curl({metrics_}).output;
        if (Count(log, "\n") >= 4 &&
            metrics.find("ostrel_host_requests_by_protocol_total{protocol=\"HTTP/2\"} 2\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Count(log, "\"GET /scripts/OstrelHelper.dll/next HTTP/2.0\" 200 "), 2u) << log;
    EXPECT_EQ(Count(log, "\"GET /scripts/OstrelHelper.dll/next HTTP/1.1\" 200 "), 2u) << log;
    EXPECT_NE(metrics.find("ostrel_host_requests_by_protocol_total{protocol=\"HTTP/2\"} 2\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("ostrel_host_requests_by_protocol_total{protocol=\"HTTP/1.1\"} 2\n"), std::string::npos)
        << metrics;
}

// A client that offers only HTTP/1.1 gets it; with --http2 off nobody gets HTTP/2.
TEST(Http2Off, EveryClientIsServedOverHttp11) {
    const fs::path folder = MakeTempFolder();
    const TestCertificate cert = MakeTestCertificate(folder, "off", KeyKind::Ec, "Ostrel Http2 Off");
    HostProcess host({"--extension", TestExtension(), "--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0",
                      "--tls-cert", cert.certFile, "--tls-key", cert.keyFile, "--http2", "off"});
    ASSERT_TRUE(host.Started()) << host.Output();
    const auto lines = host.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    const std::string tlsPort = std::to_string(PortOfLine(lines[1]));
    const ProgramRun secure = RunProgram("curl", {"-s", "--http2", "--cacert", cert.caFile, "--resolve",
                                                  "localhost:" + tlsPort + ":127.0.0.1", "-w", "%{http_version}", "-o",
                                                  "/dev/null", "https://localhost:" + tlsPort + kScript + "/next"});
    EXPECT_EQ(secure.output, "1.1");
    // The preface is then an HTTP/1.1 request of an unknown version.
    const ProgramRun plain =
        RunProgram("curl", {"-s", "--http2-prior-knowledge",
                            "http://127.0.0.1:" + std::to_string(host.Port()) + kScript + "/next"});
    EXPECT_NE(plain.exitCode, 0);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.Output();
    fs::remove_all(folder);
}

} // namespace
} // namespace ostrel::host::testing
