// One smoke test of the host with the real extension from the build's site folder.

#include "ended_process.h"
#include "host_process.h"
#include "raw_client.h"
#include "upload_bytes.h"

#include <platform/temporary_file.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace ostrel::host::testing {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own with a copy of the real extension, and a
// session folder 42 below its MobileLog.
class ExtensionFolder {
public:
    ExtensionFolder() : path_(MakeTempFolder()) {
        EXPECT_FALSE(path_.empty());
        fs::copy_file(OSTREL_REAL_EXTENSION, path_ / "OstrelHelper.dll");
        fs::create_directories(Session());
    }
    ~ExtensionFolder() { fs::remove_all(path_); }
    ExtensionFolder(const ExtensionFolder &) = delete;
    ExtensionFolder &operator=(const ExtensionFolder &) = delete;

    const fs::path &Path() const { return path_; }
    fs::path Session() const { return path_ / "MobileLog" / "42"; }
    std::string Extension() const { return (path_ / "OstrelHelper.dll").string(); }

private:
    fs::path path_;
};

// POST of body to the upload method.
std::optional<Response> UploadImage(std::uint16_t port, const std::string &body) {
    return RoundTrip(port, "POST /scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper/UploadImage HTTP/1.1\r\n"
                           "Host: x\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(HostWithRealExtension, RedirectsTheRootAndServesTheRootPage) {
    HostProcess host({"--extension", OSTREL_REAL_EXTENSION, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.Started()) << host.Output();
    const auto root = RoundTrip(host.Port(), Get("/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 302u);
    EXPECT_EQ(root->Header("location"), "/scripts/OstrelHelper.dll/");

    const auto page = RoundTrip(host.Port(), Get("/scripts/OstrelHelper.dll/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_NE(page->Header("content-type").find("text/html"), std::string::npos);
    EXPECT_FALSE(page->body.empty());

    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.Output();
}

// The uploads the metrics count stored and failed, as the extension answered them.
TEST(HostWithRealExtension, CountsStoredAndFailedUploads) {
    const ExtensionFolder folder;
    {
        HostProcess host(
            {"--extension", folder.Extension(), "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"});
        ASSERT_TRUE(host.Started()) << host.Output();
        const std::string line = host.WaitForLine("metrics on http://127.0.0.1:");
        ASSERT_FALSE(line.empty()) << host.Output();
        const auto metricsPort = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

        const auto upload = [&](const std::string &session) {
            // The eight bytes of the PNG signature.
            return UploadImage(host.Port(),
                               R"({"sessionid":")" + session + R"(","filename":"sig.png","image":"iVBORw0KGgo="})");
        };
        const auto stored = upload("42");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->body, R"({"result":["{\"result\":\"success\"}"]})");
        const auto refused = upload("no-such-session");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 200u);
        EXPECT_NE(refused->body.find("no-such-session"), std::string::npos) << refused->body;
        EXPECT_EQ(fs::file_size(folder.Session() / "sig.png"), 8u);

        // A request is counted once its reply has gone, which the client may see first.
        std::map<std::string, std::string> samples;
        std::string scraped;
        for (int i = 0; i < 400; ++i) {
            const auto scrape = RoundTrip(metricsPort, Get("/metrics"));
            ASSERT_TRUE(scrape);
            scraped = scrape->body;
            std::istringstream lines(scraped);
            for (std::string sample; std::getline(lines, sample);)
                if (!sample.starts_with("#"))
                    samples[sample.substr(0, sample.find(' '))] = sample.substr(sample.find(' ') + 1);
            if (samples["ostrel_host_requests_total{code=\"2xx\"}"] == "2")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(samples["ostrel_uploads_stored_total"], "1") << scraped;
        EXPECT_EQ(samples["ostrel_uploads_failed_total"], "1") << scraped;
        EXPECT_EQ(samples["ostrel_extension_requests_queued"], "0") << scraped;

        host.Signal(SIGTERM);
        EXPECT_EQ(host.WaitForExit(), 0) << host.Output();
    }
}

// The start-up clean-up removes this machine's temporaries of processes that
// have ended. An upload never takes such a name, so the next start never
// removes an uploaded file, while a temporary left by a crash still goes.
TEST(HostWithRealExtension, AnUploadNeverTakesANameThatTheStartUpCleanUpRemoves) {
    const ExtensionFolder folder;
    const fs::path session = folder.Session();
    const pid_t ended = ostrel::testing::PidOfAnEndedProcess();
    const auto temporaryName = [&](const std::string &tag) {
        return ".ostrel-" + platform::ThisMachineLabel() + "." + std::to_string(ended) + ".1." + tag + ".tmp";
    };
    const std::string reserved = temporaryName("0123456789abcdef");
    const std::string alike = reserved + ".png";
    const std::string leftover = temporaryName("fedcba9876543210");
    const auto start = [&] {
        return std::make_unique<HostProcess>(
            std::vector<std::string>{"--extension", folder.Extension(), "--listen", "127.0.0.1:0"});
    };
    const auto upload = [&](std::uint16_t port, const std::string &name) {
        return UploadImage(port, R"({"sessionid":"42","filename":")" + name + R"(","image":"iVBORw0KGgo="})");
    };
    std::vector<std::string> stored; // the names answered as stored
    {
        auto host = start();
        ASSERT_TRUE(host->Started()) << host->Output();
        for (const std::string &name : {reserved, alike}) {
            const auto reply = upload(host->Port(), name);
            ASSERT_TRUE(reply);
            if (reply->body == R"({"result":["{\"result\":\"success\"}"]})")
                stored.push_back(name);
            else if (name == reserved) {
                std::string path; // as the JSON writer escapes it
                for (const char c : (session / reserved).string())
                    path += c == '/' ? std::string("\\/") : std::string(1, c);
                EXPECT_EQ(reply->status, 500u);
                EXPECT_EQ(reply->body, R"({"error":"Cannot create file \")" + path + R"(\". Invalid argument"})");
            }
        }
        EXPECT_EQ(stored, std::vector<std::string>{alike});
        host->Signal(SIGTERM);
        EXPECT_EQ(host->WaitForExit(), 0) << host->Output();
    }
    std::ofstream(session / leftover) << "left by a crash";
    {
        auto host = start();
        ASSERT_TRUE(host->Started()) << host->Output();
        host->Signal(SIGTERM);
        EXPECT_EQ(host->WaitForExit(), 0) << host->Output();
    }
    for (const std::string &name : stored)
        EXPECT_TRUE(fs::exists(session / name)) << name << " was answered as stored and removed by the next start";
    EXPECT_FALSE(fs::exists(session / leftover));
}

// What the operator sees of uploads in the error log: each one the extension
// did not store is one line with the client and the reason; one it stored
// is none; a flood is summed up rather than copied.
TEST(HostWithRealExtension, EachFailedUploadIsOneLineOfTheLogAndAFloodIsSummedUp) {
    const ExtensionFolder folder;
    fs::create_directories(folder.Session() / "taken.png"); // a folder where the file would go
    const std::string session = folder.Session().string();
    {
        HostProcess host({"--extension", folder.Extension(), "--listen", "127.0.0.1:0"}, true);
        ASSERT_TRUE(host.Started()) << host.Output();
        const auto upload = [&](const std::string &body) { return UploadImage(host.Port(), body); };
        const struct {
            std::string body;
            std::string line; // none for a stored upload
        } cases[] = {
            {R"({"sessionid":"42","filename":"a.png","image":"iVBORw0KGgo="})", ""},
            {R"({"sessionid":"43","filename":"a.png","image":"iVBORw0KGgo="})",
             "upload failed from 127.0.0.1: Invalid sessionid." + (folder.Path() / "MobileLog" / "43").string()},
            {R"({"sessionid":"42","filename":"taken.png","image":"iVBORw0KGgo="})",
             "upload failed from 127.0.0.1: Cannot create file \"" + session + "/taken.png\". Is a directory"},
            {R"({"sessionid":"42","filename":"c.png"})",
             "upload failed from 127.0.0.1: The JSON object has no member \"image\"."},
        };
        for (const auto &c : cases)
            ASSERT_TRUE(upload(c.body)) << c.body;
        // Beyond the burst of one period, failures are only counted.
        const int flood = 30;
        for (int i = 0; i < flood; ++i)
            ASSERT_TRUE(upload(R"({"sessionid":"flood"})"));
        host.Signal(SIGTERM);
        EXPECT_EQ(host.WaitForExit(), 0) << host.Output();

        std::vector<std::string> failures;
        int summed = 0;
        std::istringstream lines(host.Output());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[warn] upload failed from ") != std::string::npos)
                failures.push_back(line.substr(line.find("upload failed")));
            else if (const auto more = line.find("[warn] ");
                     more != std::string::npos && line.find(" more uploads failed within ") != std::string::npos)
                summed += std::stoi(line.substr(more + 7));
        }
        ASSERT_GE(failures.size(), 3u) << host.Output();
        for (std::size_t i = 1; i < std::size(cases); ++i)
            EXPECT_EQ(failures[i - 1], cases[i].line);
        // Each failure of the flood is a line or in a summary; a period that
        // ended between two of them may let more of them be lines.
        EXPECT_EQ(static_cast<int>(failures.size()) - 3 + summed, flood) << host.Output();
        EXPECT_GT(summed, 0) << host.Output();
    }
}

// Over HTTP/2 by prior knowledge, with curl and nghttp: EchoString, a REST session that
// a later request on another connection keeps, and an upload stored byte for byte.
TEST(HostWithRealExtension, ServesEchoStringASessionAndAnUploadOverHttp2) {
    namespace fs = std::filesystem;
    const fs::path folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    fs::copy_file(OSTREL_REAL_EXTENSION, folder / "OstrelHelper.dll");
    fs::create_directories(folder / "MobileLog" / "42");
    HostProcess host({"--extension", (folder / "OstrelHelper.dll").string(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.Started()) << host.Output();
    const std::string rest =
        "http://127.0.0.1:" + std::to_string(host.Port()) + "/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper";
    const auto curl = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", "--http2-prior-knowledge", "-D", "-"});
        return RunProgram("curl", args);
    };
    // The head's lines, lower case as HTTP/2 gives them, then the body.
    const auto pragma = [](const std::string &reply) {
        const std::string field = "\npragma: dssession=";
        const auto at = reply.find(field);
        if (at == std::string::npos)
            return std::string();
        const auto from = at + field.size();
        return reply.substr(from, reply.find_first_of(",\r", from) - from);
    };
    const ProgramRun echo = curl({rest + "/EchoString/abc"});
    ASSERT_EQ(echo.exitCode, 0);
    EXPECT_TRUE(echo.output.starts_with("HTTP/2 200")) << echo.output;
    EXPECT_TRUE(echo.output.ends_with("\r\n\r\n{\"result\":[\"abc\"]}")) << echo.output;
    const std::string session = pragma(echo.output);
    ASSERT_FALSE(session.empty()) << echo.output;
    const ProgramRun reverse = curl({"-H", "Pragma: dssession=" + session, rest + "/ReverseString/abc"});
    EXPECT_TRUE(reverse.output.ends_with("{\"result\":[\"cba\"]}")) << reverse.output;
    EXPECT_EQ(pragma(reverse.output), session) << reverse.output;

    const std::string image = ostrel::testing::RandomBytes(300000, 28);
    const fs::path upload = folder / "upload.json";
    std::ofstream(upload) << R"({"sessionid":"42","filename":"h2.png","image":")" + ostrel::testing::Base64(image) +
                                 R"("})";
    // nghttp: Debian's curl (7.88) sends bodies of this size wrongly over
    // HTTP/2 now and then (curl issue 10591).
    const ProgramRun stored = RunProgram("nghttp", {"-d", upload.string(), rest + "/UploadImage"});
    EXPECT_EQ(stored.exitCode, 0);
    EXPECT_EQ(stored.output, R"({"result":["{\"result\":\"success\"}"]})");
    EXPECT_TRUE(ostrel::testing::ReadFile(folder / "MobileLog" / "42" / "h2.png") == image);

    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.Output();
    fs::remove_all(folder);
}

} // namespace
} // namespace ostrel::host::testing
