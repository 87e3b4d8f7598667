// The REST exposure end to end: ostrel-host serving a private copy of the
// built extension folder, real HTTP over loopback.

#include "host_process.h"
#include "raw_client.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace ostrel::host::testing {
namespace {

namespace fs = std::filesystem;

// The server splits this URL after the DLL name: the extension sees the part from /datasnap on as
// its path.
const std::string kREST = "/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper";
// The upload method returns JSON text, which the envelope carries as a string; hence the escaped
// inner quotes.
constexpr char kSuccess[] = R"({"result":["{\"result\":\"success\"}"]})";

using ::ostrel::testing::Base64;
using ::ostrel::testing::RandomBytes;
using ::ostrel::testing::ReadFile;

// Each extra header must bring its own line end, because the blank line that closes the header
// block follows directly. Content-Length is taken from the body, so binary or escaped content
// needs no care by the caller.
std::string Post(const std::string &target, const std::string &body, const std::string &extraHeaders = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string SessionOf(const Response &response) {
    std::smatch match;
    const std::string pragma = response.Header("pragma");
    if (!std::regex_match(pragma, match, std::regex(R"(dssession=(\d+\.\d+\.\d+),dssessionexpires=\d+)")))
        return "";
    return match[1].str();
}

// The built extension folder, copied for one test and served by ostrel-host.
class RESTHost : public ::testing::Test {
protected:
    // Copies the site, starts the host and learns its ports, in that order. A failed ASSERT here
    // skips the test body, but GoogleTest still runs TearDown, which therefore has to cope with a
    // host that was never created or did not start.
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable string, and the folder's
        // name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "ostrel-rest-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Uploads write below MobileLog inside the served folder. Working on a copy keeps tests
        // from seeing each other's files and leaves the build output alone; the build system's own
        // files are left out.
        for (const fs::directory_entry &entry : fs::directory_iterator(OSTREL_SITE_DIR)) {
            const fs::path name = entry.path().filename();
            if (name == "CMakeFiles" || name.extension() == ".cmake")
                continue;
            fs::copy(entry.path(), folder_ / name, fs::copy_options::recursive);
        }
        // Port 0 lets the system choose a free port for each listener, so hosts of tests that run
        // at the same time do not collide. The real ports are read back from the running host.
        host_ = std::make_unique<HostProcess>(
            std::vector<std::string>{"--extension", (folder_ / "OstrelHelper.dll").string(), "--listen", "127.0.0.1:0",
                                     "--metrics-listen", "127.0.0.1:0"});
        ASSERT_TRUE(host_->Started()) << host_->Output();
        const std::string line = host_->WaitForLine("metrics on http://127.0.0.1:");
        ASSERT_FALSE(line.empty()) << host_->Output();
        metricsPort_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    void TearDown() override {
        if (host_ && host_->Started()) {
            // Every test that still has a running host at its end also checks an orderly shutdown
            // with exit code 0. The folder is removed only after the host has exited.
            host_->Signal(SIGTERM);
            EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
        }
        // With an error code passed in, remove_all does not throw, so a leftover file cannot turn
        // a passed test into a failed one.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::uint16_t Port() const { return host_->Port(); }
    fs::path MobileLog() const { return folder_ / "MobileLog"; }
    // The value of the open sessions gauge on /metrics; "" when it is absent.
    std::string OpenSessions() const {
        // Three outcomes are kept apart: the number as text, an empty string for a page without
        // the gauge, and "scrape failed" when there was no usable page. The tests depend on
        // telling the last two from each other.
        const auto scrape = RoundTrip(metricsPort_, Get("/metrics"));
        if (!scrape || scrape->status != 200)
            return "scrape failed";
        std::smatch match;
        // The name must start a line and the number must end it, so a comment line that mentions
        // the gauge does not match. The number is the second group, as the first one holds the
        // line start.
        if (!std::regex_search(scrape->body, match, std::regex(R"((^|\n)ostrel_rest_sessions_open (\d+)\n)")))
            return "";
        return match[2].str();
    }

    fs::path folder_;
    // Held by pointer so that a test can end the host early or put another in its place; TearDown
    // skips a null one.
    std::unique_ptr<HostProcess> host_;
    // Set once in SetUp. A test that replaces the host with one started without a metrics listener
    // cannot use OpenSessions afterwards.
    std::uint16_t metricsPort_ = 0;
};

// Session and file name go into the JSON unescaped, so callers pass only text that needs no
// escaping or is escaped already.
std::string Upload(const std::string &session, const std::string &fileName, const std::string &image) {
    return R"({"sessionid":")" + session + R"(","image":")" + Base64(image) + R"(","filename":")" + fileName + R"("})";
}

TEST_F(RESTHost, AnUploadLandsAsAByteExactFile) {
    fs::create_directory(MobileLog() / "1001");
    // 123457 is 3 * 41152 + 1, so the image ends in an incomplete Base64 group. A decoder that
    // mishandled the end would change the last byte or the length.
    const std::string image = RandomBytes(123457, 11);
    // The drive prefix of the file name is dropped: the file is expected as picture.png in the
    // session folder.
    const auto reply = RoundTrip(Port(), Post(kREST + "/UploadImage", Upload("1001", "C:picture.png", image)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, kSuccess);
    EXPECT_NE(SessionOf(*reply), "");
    EXPECT_TRUE(ReadFile(MobileLog() / "1001" / "picture.png") == image);
}

TEST_F(RESTHost, AFiveMegabyteUploadIsReadWhole) {
    fs::create_directory(MobileLog() / "big");
    const std::string image = RandomBytes(5 * 1024 * 1024, 12);
    const auto reply = RoundTrip(Port(), Post(kREST + "/UploadImage", Upload("big", "five.bin", image)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kSuccess);
    // The size is compared first because a truncated upload then fails with two readable numbers,
    // where the comparison of contents says only that they differ.
    EXPECT_EQ(fs::file_size(MobileLog() / "big" / "five.bin"), image.size());
    EXPECT_TRUE(ReadFile(MobileLog() / "big" / "five.bin") == image);
}

TEST_F(RESTHost, ASessionIsOpenedReusedClosedAndThenRefused) {
    const auto opened = RoundTrip(Port(), Get(kREST + "/EchoString/one"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200u);
    EXPECT_EQ(opened->reason, "OK");
    EXPECT_EQ(opened->Header("content-type"), "text/html");
    EXPECT_EQ(opened->body, R"({"result":["one"]})");
    const std::string session = SessionOf(*opened);
    ASSERT_NE(session, "") << opened->Header("pragma");

    const auto reused = RoundTrip(Port(), Get(kREST + "/ReverseString/abc", "Pragma: dssession=" + session + "\r\n"));
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->body, R"({"result":["cba"]})");
    EXPECT_EQ(SessionOf(*reused), session);

    const auto closed = RoundTrip(
        Port(), Get("/scripts/OstrelHelper.dll/datasnap/rest/CloseSession/", "Pragma: dssession=" + session + "\r\n"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 200u);
    // The JSON result of CloseSession travels in the reason phrase of the status line, so it has
    // to pass through the host unchanged while the body stays empty.
    EXPECT_EQ(closed->reason, R"({"result":[true]})");
    EXPECT_EQ(closed->body, "");

    const auto refused = RoundTrip(Port(), Get(kREST + "/EchoString/two?sid=" + session));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->reason, "Session has expired");
    EXPECT_EQ(
        refused->body,
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    EXPECT_FALSE(refused->HasHeader("pragma"));
}

TEST_F(RESTHost, TheMetricsCountTheSessionsOpenAsTheyOpenAndEnd) {
    // Until the extension's first request it has not offered its count.
    EXPECT_EQ(OpenSessions(), "");
    // A request for the DLL alone is enough to make the gauge appear, and it opens no session, so
    // the count starts at 0.
    const auto page = RoundTrip(Port(), Get("/scripts/OstrelHelper.dll/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(OpenSessions(), "0");

    // Each request without a session id opens one; the reply comes after.
    std::vector<std::string> sessions;
    for (int i = 0; i < 3; ++i) {
        const auto opened = RoundTrip(Port(), Get(kREST + "/EchoString/x"));
        ASSERT_TRUE(opened);
        sessions.push_back(SessionOf(*opened));
        ASSERT_NE(sessions.back(), "");
    }
    EXPECT_EQ(OpenSessions(), "3");
    // Using a session opens none.
    ASSERT_TRUE(RoundTrip(Port(), Get(kREST + "/ReverseString/ab?sid=" + sessions[0])));
    EXPECT_EQ(OpenSessions(), "3");

    const std::string close = "/scripts/OstrelHelper.dll/datasnap/rest/CloseSession/";
    // Closes two of the three sessions: the gauge reads 2 after the first and 1 after the second.
    // The third stays open, so the close without an id below has to leave the count at 1.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto closed = RoundTrip(Port(), Get(close, "Pragma: dssession=" + sessions[i] + "\r\n"));
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, R"({"result":[true]})");
        EXPECT_EQ(OpenSessions(), std::to_string(2 - i));
    }
    // A close without an id opens a session and closes it at once.
    ASSERT_TRUE(RoundTrip(Port(), Get(close)));
    EXPECT_EQ(OpenSessions(), "1");
}

TEST_F(RESTHost, ScrapesWhileTheExtensionTerminatesEndCleanly) {
    ASSERT_TRUE(RoundTrip(Port(), Get(kREST + "/EchoString/x")));
    ASSERT_EQ(OpenSessions(), "1");
    // Scrapes race the termination: each sees the count or no gauge, until
    // the listener is gone; none reaches the extension once it has ended.
    std::atomic<bool> stop{false};
    // Written only by the scraper thread and read only after it has been joined, so it needs no
    // lock.
    std::vector<std::string> seen;
    std::thread scraper([&] {
        while (!stop) {
            const std::string value = OpenSessions();
            // A failed scrape is the expected end, once the listener has gone. It stops the thread
            // and is not recorded as a value.
            if (value == "scrape failed")
                break;
            seen.push_back(value);
        }
    });
    host_->Signal(SIGTERM);
    const int status = host_->WaitForExit();
    // Ends the thread in case it has not met a failed scrape by itself; without this the join
    // could wait for long.
    stop = true;
    scraper.join();
    EXPECT_EQ(status, 0) << host_->Output();
    // The host has already exited, so it is dropped here to keep TearDown from signalling it and
    // waiting for it again. This must come after its output was used in the check above.
    host_.reset();
    for (const std::string &value : seen)
        EXPECT_TRUE(value == "1" || value == "") << value;
}

TEST_F(RESTHost, ErrorsAndContextsKeepTheirReasonPhrasesOverHttp) {
    // The reason phrase names the path without the DLL part, which shows what the extension was
    // given as its path.
    const auto notDatasnap = RoundTrip(Port(), Get("/scripts/OstrelHelper.dll/datasnapx/y"));
    ASSERT_TRUE(notDatasnap);
    EXPECT_EQ(notDatasnap->status, 404u);
    EXPECT_EQ(notDatasnap->reason, "Expected datasnap context in request /datasnapx/y");

    const auto surplus = RoundTrip(Port(), Get(kREST + "/EchoString/a/b"));
    ASSERT_TRUE(surplus);
    EXPECT_EQ(surplus->status, 500u);
    EXPECT_EQ(
        surplus->body,
        R"({"error":"Server method TOstrelHelper.EchoString consumed only 1 input parameters out of 2. Either call with more parameters or change method definition."})");

    // Escapes are decoded after the path was split, so %2F gives a slash inside the one parameter
    // and does not start a second. A plus sign stays a plus in a path; the space has to be sent as
    // %20. The reply escapes the euro sign and the slash again for JSON.
    const auto escaped = RoundTrip(Port(), Get(kREST + "/EchoString/%E2%82%AC%20a%2Fb+"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->body, R"({"result":["\u20AC a\/b+"]})");

    // %uXXXX escapes pass the server, as the client library sends "." that way.
    const auto utf16 = RoundTrip(Port(), Get(kREST + "/EchoString/%u002E%u20AC"));
    ASSERT_TRUE(utf16);
    EXPECT_EQ(utf16->status, 200u);
    // Both escapes were decoded to characters: the full stop comes back plain, and only the euro
    // sign is written as an escape in the reply.
    EXPECT_EQ(utf16->body, R"({"result":[".\u20AC"]})");
}

TEST_F(RESTHost, ManyClientsAtOnceOnOneSessionAndOnManyGetTheirOwnReplies) {
    const auto opened = RoundTrip(Port(), Get(kREST + "/EchoString/open"));
    ASSERT_TRUE(opened);
    const std::string shared = SessionOf(*opened);
    ASSERT_NE(shared, "");

    // Half of the clients, those with an even number, share one session; the other 12 each keep
    // their own. Together they send 960 requests.
    constexpr int kClients = 24, kRequests = 40;
    std::mutex lock;
    std::vector<std::string> failures;
    std::set<std::string> ownSessions;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            RawClient client(Port());
            const bool onShared = c % 2 == 0;
            std::string mine; // a sessionless client keeps what its first reply names
            for (int r = 0; r < kRequests; ++r) {
                // Client and request number make each text unique, so a reply that belongs to
                // another request is recognised: client 3 sends 3x17 in its request 17 and must
                // read 71x3.
                const std::string text = std::to_string(c) + "x" + std::to_string(r);
                std::string headers;
                if (onShared)
                    headers = "Pragma: dssession=" + shared + "\r\n";
                else if (!mine.empty())
                    headers = "Pragma: dssession=" + mine + "\r\n";
                const bool sent = client.Send(Get(kREST + "/ReverseString/" + text, headers));
                const auto reply = sent ? client.Read() : std::nullopt;
                std::string reversed(text.rbegin(), text.rend());
                // Taken only after the reply has been read, so the requests themselves overlap. It
                // guards the failure list and the set of sessions, which all clients share.
                std::lock_guard guard(lock);
                if (!reply) {
                    failures.push_back("no reply for " + text);
                    // Without a reply the connection is of no further use, so this client ends
                    // after its one entry in the list.
                    return;
                }
                if (reply->body != "{\"result\":[\"" + reversed + "\"]}")
                    failures.push_back(text + ": " + reply->body);
                const std::string session = SessionOf(*reply);
                if (onShared && session != shared)
                    failures.push_back(text + " left the shared session: " + session);
                if (!onShared) {
                    if (mine.empty()) {
                        // From here on this client sends the id with each request, so a reply that
                        // names another session is a failure.
                        mine = session;
                        ownSessions.insert(session);
                    } else if (session != mine) {
                        failures.push_back(text + " changed session");
                    }
                }
            }
        });
    }
    for (auto &client : clients)
        client.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_EQ(ownSessions.size(), static_cast<std::size_t>(kClients / 2));
    EXPECT_FALSE(ownSessions.contains(shared));
}

} // namespace
} // namespace ostrel::host::testing

namespace ostrel::host::testing {
namespace {

// Kills the host in the middle of uploads six times and looks at the folder after each restart. A
// file that existed may hold its former or its new content, a new file may be absent or complete,
// and no temporary name may remain.
TEST_F(RESTHost, AHostKilledDuringUploadsLeavesEachFileOldOrNewAndNothingElse) {
    const fs::path session = MobileLog() / "crash";
    fs::create_directory(session);
    // Two different contents of 1 MiB each. A file cut short or mixed from both uploads equals
    // neither of them.
    const std::vector<std::string> contents{RandomBytes(1 << 20, 21), RandomBytes(1 << 20, 22)};
    const std::vector<std::string> uploads{Post(kREST + "/UploadImage", Upload("crash", "a.bin", contents[0])),
                                           Post(kREST + "/UploadImage", Upload("crash", "a.bin", contents[1])),
                                           Post(kREST + "/UploadImage", Upload("crash", "b.bin", contents[1]))};
    const std::set<std::string> targets{"a.bin", "b.bin"};
    // Steps 0 and 2 store a.bin and b.bin once, so both names have a complete former content
    // before the first kill.
    for (std::size_t i = 0; i < 3; i += 2) {
        const auto first = RoundTrip(Port(), uploads[i]);
        ASSERT_TRUE(first && first->body == kSuccess);
    }
    for (int round = 0; round < 6; ++round) {
        // Each restarted host gets a new port, so it is read again in each round, before the
        // clients start.
        const std::uint16_t port = Port();
        std::atomic<bool> stop{false};
        std::atomic<int> landed{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 6; ++c)
            clients.emplace_back([&, c] {
                // Starting at the client's own number puts the clients out of step. Odd values
                // upload a fresh name, even ones replace an existing file; the even values 0, 2
                // and 4 select requests 0, 2 and 1, so all three prepared uploads get used.
                for (int i = c; !stop; ++i) {
                    RawClient client(port, std::chrono::seconds(5));
                    // Every other upload takes a name no file has had yet.
                    const std::string fresh =
                        "new-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i) + ".bin";
                    const std::string request =
                        i % 2 ? Post(kREST + "/UploadImage", Upload("crash", fresh, contents[c % 2]))
                              : uploads[i % uploads.size()];
                    // A failed send or a missing reply is what the kill is meant to cause, so the
                    // client just ends and nothing is recorded as a failure.
                    if (!client.Send(request))
                        return;
                    const auto reply = client.Read();
                    if (!reply)
                        return;
                    if (reply->body == kSuccess)
                        ++landed;
                }
            });
        // Killed at a different point of the uploads each round.
        while (landed < 2 + round)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The delay grows from 0 to 35 milliseconds and comes on top of the wait for 2 to 7
        // finished uploads.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
        host_->Signal(SIGKILL);
        // The exit status is not checked, because a killed process has no clean one. The wait
        // matters all the same: the old host must be gone before another starts on its folder.
        host_->WaitForExit();
        stop = true;
        for (auto &client : clients)
            client.join();

        // The next host starts on the same folder and clears what its
        // predecessor may have left between naming a file and renaming it.
        host_ = std::make_unique<HostProcess>(std::vector<std::string>{
            "--extension", (folder_ / "OstrelHelper.dll").string(), "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(host_->Started()) << host_->Output();
        // Lists the folder itself instead of the expected names, so that an unknown leftover is
        // found as well.
        for (const auto &entry : fs::directory_iterator(session)) {
            const std::string name = entry.path().filename().string();
            ASSERT_TRUE(targets.count(name) || name.starts_with("new-")) << "round " << round << " left " << name;
            const std::string content = ReadFile(entry.path());
            EXPECT_TRUE(content == contents[0] || content == contents[1]) << "round " << round << ": " << name;
        }
    }
}

} // namespace
} // namespace ostrel::host::testing
