// End-to-end over TLS: the real ostrel-host with a plain and a TLS listener
// and a certificate made for each test, against the test extension.

#include "host_test_fixture.h"
#include "stalled_file_system.h"
#include "tls_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace ostrel::host::testing {
namespace {

// Tests the host's TLS listener from the client's side, from the handshake through bodies and
// replies to certificate reloads. HostTlsTest makes a certificate in a temporary folder,
// StartTlsHost starts a host with it and notes the port, and the tests then connect with
// RoundTrip, AskTls or a RawClient. What the host saw comes back through the extension: Variables
// turns the text of /vars into a map, and WaitForEvent polls /events over the plain listener. The
// certificate folder must outlast the host, because SIGHUP makes it read the files again.
std::map<std::string, std::string> Variables(const std::string &body) {
    std::map<std::string, std::string> values;
    std::istringstream lines(body);
    std::string line;
    // A line is split at its first '=', so "A=CN=x" gives the name "A" and the value "CN=x". Lines
    // without '=' are skipped, and a name that comes twice keeps its last value.
    while (std::getline(lines, line))
        if (const auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

// Fills a body with characters from '0' to 'v' in a sequence that is slow to repeat, so lost or
// repeated pieces show in a comparison. The i / 509 term moves the sequence on by one every 509
// bytes: at i = 509 the sum is 6617 + 1 = 6618, which leaves 15 and gives '?', not '>'. Without it
// the text would repeat after 71 bytes; with it, after 509 * 71 = 36139.
std::string Bytes(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('0' + (i * 13 + i / 509) % 71);
    return text;
}

// Head and body form one string, so a single Send carries both and Content-Length fits the body.
// Tests that need a body cut short or sent in pieces write their own head with Get.
std::string PostTo(const std::string &path, const std::string &body) {
    return Get(kScript + path, "Content-Length: " + std::to_string(body.size()) + "\r\n", "POST") + body;
}

// StartTlsHost fills the inherited host_, so Port(), Ask, WaitForEvent and the base TearDown work
// on the plain listener, while tlsPort_ and AskTls reach the TLS one. A test has to call it before
// it connects; until then host_ is null and tlsPort_ is 0.
class HostTlsTest : public HostTest {
protected:
    // A fatal failure here keeps GoogleTest from running the test body, so no host is started
    // without a folder for its certificate.
    void SetUp() override {
        folder_ = MakeTempFolder();
        ASSERT_FALSE(folder_.empty());
        cert_ = MakeTestCertificate(folder_, "site", KeyKind::Ec, "Ostrel Test");
    }

    void TearDown() override {
        // The host is stopped and its exit code checked first, so its certificate files do not
        // vanish while it still runs.
        HostTest::TearDown();
        std::filesystem::remove_all(folder_);
    }

    // A plain listener first (Port(), for the extension's event record),
    // then the TLS one.
    void StartTlsHost(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--extension", TestExtension(), "--listen",     "127.0.0.1:0", "--tls-listen",
                                      "127.0.0.1:0", "--tls-cert",    cert_.certFile, "--tls-key",   cert_.keyFile};
        args.insert(args.end(), extra.begin(), extra.end());
        // The second argument captures stderr too, which StartHost leaves off by default. The
        // reload tests search Output() for the host's messages.
        host_ = std::make_unique<HostProcess>(std::move(args), true);
        ASSERT_TRUE(host_->Started()) << "host did not start: " << host_->Output();
        const auto lines = host_->Lines(2);
        ASSERT_EQ(lines.size(), 2u) << host_->Output();
        // Ready lines come in the order of the listener arguments, so the second line belongs to
        // --tls-listen. A change to the order of args above has to change this index as well.
        tlsPort_ = PortOfLine(lines[1]);
        ASSERT_NE(tlsPort_, 0) << lines[1];
    }

    // Returned by value, so a test can narrow the versions, ciphers or ALPN of its own copy
    // without touching another connection. The CA file is that of the pair the host started with;
    // after a reload with another pair, a client needs the new CA.
    ClientTls Verified() const {
        ClientTls tls;
        tls.caFile = cert_.caFile;
        return tls;
    }

    std::optional<Response> AskTls(const std::string &request) { return RoundTrip(tlsPort_, Verified(), request); }

    std::string folder_;
    TestCertificate cert_;
    std::uint16_t tlsPort_ = 0;
};

TEST(HostTlsStart, PrintsOneReadyLinePerListenerInTheOrderGiven) {
    const std::string folder = MakeTempFolder();
    const auto cert = MakeTestCertificate(folder, "site", KeyKind::Ec, "Ostrel Test");
    HostProcess host({"--extension", TestExtension(), "--tls-listen", "127.0.0.1:0", "--listen", "127.0.0.1:0",
                      "--tls-listen", "127.0.0.1:0", "--tls-cert", cert.certFile, "--tls-key", cert.keyFile});
    ASSERT_TRUE(host.Started()) << host.Output();
    const auto lines = host.Lines(3);
    ASSERT_EQ(lines.size(), 3u) << host.Output();
    const char *const schemes[] = {"https", "http", "https"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The dots are escaped so that they match themselves, and regex_match covers the whole
        // line, so extra text before or after the address fails.
        const std::regex line("listening on " + std::string(schemes[i]) +
                              "://127\\.0\\.0\\.1:[0-9]+/scripts/OstrelHelper\\.dll/");
        EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
    }
    // Both TLS listeners asked for port 0 and must have got ports of their own, or the loop below
    // would test one listener twice.
    EXPECT_NE(PortOfLine(lines[0]), PortOfLine(lines[2]));
    const ClientTls tls;
    for (const std::size_t i : {0u, 2u}) {
        const auto response = RoundTrip(PortOfLine(lines[i]), tls, Get(kScript + "/vars"));
        ASSERT_TRUE(response) << lines[i];
        EXPECT_EQ(Variables(response->body)["HTTPS"], "on") << lines[i];
    }
    const auto plain = RoundTrip(PortOfLine(lines[1]), Get(kScript + "/vars"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(Variables(plain->body)["HTTPS"], "off");
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0);
    std::filesystem::remove_all(folder);
}

TEST(HostTlsStart, OneListenAloneStillPrintsExactlyItsOneLine) {
    HostProcess host({"--extension", TestExtension(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.Started()) << host.Output();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0);
    // Compared after the exit, so a line printed while running or shutting down would fail the
    // test as well.
    EXPECT_EQ(host.Output(), host.ListeningLine() + "\n");
}

TEST(HostTlsStart, RefusesToStartWithoutAUsableCertificate) {
    const std::string folder = MakeTempFolder();
    const auto cert = MakeTestCertificate(folder, "a", KeyKind::Ec, "Ostrel A");
    const auto other = MakeTestCertificate(folder, "b", KeyKind::Ec, "Ostrel B");
    const std::string fifo = folder + "/fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> tls;
        int exitCode;
        std::string message;
    };
    // Exit code 1 stands for files that cannot be used and 2 for an incomplete command line. The
    // second case pairs two good files that do not belong together, and the third gives a key
    // where the certificate belongs, so a readable regular file alone is not enough.
    const Case cases[] = {
        {{"--tls-cert", folder + "/missing.pem", "--tls-key", cert.keyFile}, 1, "cannot load certificate"},
        {{"--tls-cert", cert.certFile, "--tls-key", other.keyFile}, 1, "does not match certificate"},
        {{"--tls-cert", cert.keyFile, "--tls-key", cert.keyFile}, 1, "cannot load certificate"},
        // A FIFO would wait for a writer, and a device might never end.
        {{"--tls-cert", cert.certFile, "--tls-key", fifo}, 1, "cannot load key " + fifo + ": not a regular file"},
        {{"--tls-cert", "/dev/zero", "--tls-key", cert.keyFile},
         1,
         "cannot load certificate /dev/zero: not a regular file"},
        {{}, 2, "--tls-listen needs --tls-cert and --tls-key"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"--extension", TestExtension(), "--tls-listen", "127.0.0.1:0"};
        args.insert(args.end(), c.tls.begin(), c.tls.end());
        const auto run = RunHostToExit(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
    }
    std::filesystem::remove_all(folder);
}

TEST_F(HostTlsTest, GivesTheExtensionTheTlsServerVariables) {
    StartTlsHost();
    struct Case {
        std::string name;
        int maxVersion;
        std::string tls12Ciphers;
        std::string keySize;
    };
    // HTTPS_KEYSIZE follows the connection's cipher and HTTPS_SECRETKEYSIZE the certificate's key.
    // The second case forces AES-128, so the first must drop from 256 to 128 while the other stays
    // at 256; a mix-up of the two would show there.
    const Case cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, "", "256"},
        {"TLS 1.2 with AES-128", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "128"},
    };
    for (const auto &c : cases) {
        ClientTls tls = Verified();
        tls.maxVersion = c.maxVersion;
        tls.tls12Ciphers = c.tls12Ciphers;
        const auto response = RoundTrip(tlsPort_, tls, Get(kScript + "/vars"));
        ASSERT_TRUE(response) << c.name;
        auto vars = Variables(response->body);
        EXPECT_EQ(vars["HTTPS"], "on") << c.name;
        EXPECT_EQ(vars["SERVER_PORT_SECURE"], "1") << c.name;
        EXPECT_EQ(vars["SERVER_PORT"], std::to_string(tlsPort_)) << c.name;
        EXPECT_EQ(vars["HTTPS_KEYSIZE"], c.keySize) << c.name;
        EXPECT_EQ(vars["HTTPS_SECRETKEYSIZE"], "256") << c.name; // a P-256 key
        EXPECT_EQ(vars["HTTPS_SERVER_ISSUER"], cert_.issuer) << c.name;
        EXPECT_EQ(vars["HTTPS_SERVER_SUBJECT"], cert_.subject) << c.name;
        for (const char *client : {"CERT_SUBJECT", "CERT_ISSUER", "CERT_FLAGS"}) {
            // Without a client certificate these variables must exist and be empty. Presence is
            // asserted first, because operator[] on the next line would add a missing name with an
            // empty value and pass.
            ASSERT_TRUE(vars.count(client)) << client;
            EXPECT_EQ(vars[client], "") << client;
        }
    }
    const auto plain = Ask(Get(kScript + "/vars"));
    ASSERT_TRUE(plain);
    auto vars = Variables(plain->body);
    EXPECT_EQ(vars["HTTPS"], "off");
    EXPECT_EQ(vars["SERVER_PORT_SECURE"], "0");
    // On the plain listener the TLS variables are likewise present but empty, so an extension can
    // ask for them on both kinds of connection.
    for (const char *name : {"HTTPS_KEYSIZE", "HTTPS_SECRETKEYSIZE", "HTTPS_SERVER_ISSUER", "HTTPS_SERVER_SUBJECT"}) {
        ASSERT_TRUE(vars.count(name)) << name;
        EXPECT_EQ(vars[name], "") << name;
    }
}

TEST_F(HostTlsTest, SpeaksOnlyTls12And13) {
    StartTlsHost();
    struct Case {
        int minVersion;
        int maxVersion;
        const char *version; // nullptr: refused
    };
    // The first two ranges end below TLS 1.2 and are refused. The last one spans old and new
    // versions and must settle on the highest, so offering an old version does no harm if a newer
    // one is offered too.
    const Case cases[] = {
        {TLS1_VERSION, TLS1_VERSION, nullptr},
        {TLS1_VERSION, TLS1_1_VERSION, nullptr},
        {TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
        {TLS1_VERSION, TLS1_3_VERSION, "TLSv1.3"},
    };
    for (const auto &c : cases) {
        ClientTls tls = Verified();
        tls.minVersion = c.minVersion;
        tls.maxVersion = c.maxVersion;
        RawClient client(tlsPort_, tls);
        // Asserted before the branches below, since both the refused and the accepted case read
        // details from the TLS session.
        ASSERT_NE(client.Tls(), nullptr);
        if (!c.version) {
            EXPECT_FALSE(client.Connected()) << c.maxVersion;
            // The server's alert, not the client library's own refusal.
            EXPECT_NE(client.Tls()->Failure().find("alert protocol version"), std::string::npos)
                << client.Tls()->Failure();
            continue;
        }
        ASSERT_TRUE(client.Connected()) << client.Tls()->Failure();
        EXPECT_EQ(client.Tls()->Version(), c.version);
        ASSERT_TRUE(client.Send(Get(kScript + "/x")));
        const auto response = client.Read();
        ASSERT_TRUE(response) << c.version;
        EXPECT_EQ(response->body, "test extension: /x\n");
    }
}

// HTTP/2 preferred, whatever the client's order, HTTP/1.1 kept; a client
// that offers only what the server does not speak is refused.
TEST_F(HostTlsTest, NegotiatesHttp2OrHttp11) {
    StartTlsHost();
    struct Case {
        std::string offered;
        bool accepted;
        std::string chosen;
    };
    // An empty offer stands for a client that names no protocol: it is accepted and nothing is
    // chosen. In "http/1.1,h2" the client puts HTTP/1.1 first and still gets h2, which shows that
    // the server's order decides.
    const Case cases[] = {{"http/1.1", true, "http/1.1"},
                          {"", true, ""},
                          {"h2", true, "h2"},
                          {"http/1.1,h2", true, "h2"},
                          {"spdy/3.1", false, ""}};
    for (const auto &c : cases) {
        ClientTls tls = Verified();
        tls.alpn = c.offered;
        RawClient client(tlsPort_, tls);
        ASSERT_NE(client.Tls(), nullptr);
        EXPECT_EQ(client.Connected(), c.accepted) << c.offered << ": " << client.Tls()->Failure();
        if (c.accepted) {
            EXPECT_EQ(client.Tls()->Alpn(), c.chosen) << c.offered;
        }
    }
}

TEST_F(HostTlsTest, ResumesSessions) {
    StartTlsHost();
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        ClientTls tls = Verified();
        // Only the upper limit is set. As the server refuses versions below 1.2, a limit of TLS
        // 1.2 leaves exactly that version, and so each way of resuming gets its own round.
        tls.maxVersion = version;
        SSL_SESSION *session = nullptr;
        {
            RawClient first(tlsPort_, tls);
            ASSERT_TRUE(first.Connected()) << first.Tls()->Failure();
            // The first connection must make a full handshake, or the check on the second would
            // prove nothing.
            EXPECT_FALSE(first.Tls()->Resumed());
            // TLS 1.3 tickets come after the handshake, before the reply.
            ASSERT_TRUE(first.Send(Get(kScript + "/x")));
            // The reply has to be read before TakeSession: with TLS 1.3 the client takes in the
            // ticket on the way to the reply, and a session taken earlier could not be resumed.
            ASSERT_TRUE(first.Read());
            session = first.Tls()->TakeSession();
            // A session that ends without close_notify is not resumable.
            first.ShutdownWrite();
        }
        ASSERT_NE(session, nullptr);
        tls.resume = session;
        RawClient second(tlsPort_, tls);
        ASSERT_TRUE(second.Connected()) << second.Tls()->Failure();
        EXPECT_TRUE(second.Tls()->Resumed()) << version;
        ASSERT_TRUE(second.Send(Get(kScript + "/x")));
        EXPECT_TRUE(second.Read());
        // The test owns the session it took and frees it once the second connection is done with
        // it.
        SSL_SESSION_free(session);
    }
}

TEST_F(HostTlsTest, CarriesBodiesAndRepliesOfEverySizeOnAKeptConnection) {
    StartTlsHost();
    RawClient client(tlsPort_, Verified());
    ASSERT_TRUE(client.Connected()) << client.Tls()->Failure();
    // Within the preload, past it (ReadClient on the call's thread), and a
    // megabyte.
    for (const std::size_t size : {std::size_t{100}, std::size_t{49152}, std::size_t{300000}, std::size_t{1 << 20}}) {
        // The connection is shared by all sizes, so a byte left over from one exchange would spoil
        // the next reply.
        const std::string body = Bytes(size);
        ASSERT_TRUE(client.Send(PostTo("/echo", body))) << size;
        const auto response = client.Read();
        ASSERT_TRUE(response) << size;
        EXPECT_EQ(response->Header("x-total"), std::to_string(size));
        // At 49152 bytes the body just fits the preload, so size > 49152 is false and x-reads must
        // be "0". At 300000 the comparison is true and the extension must have read the rest
        // itself.
        EXPECT_EQ(response->Header("x-reads") != "0", size > 49152) << size;
        EXPECT_TRUE(response->body == body) << size;
    }
    // A large reply written from the extension's own thread, then one more.
    ASSERT_TRUE(client.Send(Get(kScript + "/pending?n=5000000")));
    const auto large = client.Read();
    ASSERT_TRUE(large);
    ASSERT_EQ(large->body.size(), 5000000u);
    EXPECT_EQ(large->body.substr(0, 26), "abcdefghijklmnopqrstuvwxyz");
    ASSERT_TRUE(client.Send(Get(kScript + "/pending")));
    const auto next = client.Read();
    ASSERT_TRUE(next) << "the connection is kept";
    EXPECT_EQ(next->body, "answered later\n");
    // A reply without a length ends with the connection: close_notify, then the close.
    ASSERT_TRUE(client.Send(Get(kScript + "/stream?n=100000")));
    // This takes the raw stream to its end, head included, so the size is checked only from below.
    // It comes last because the connection cannot be used afterwards.
    const std::string rest = client.ReadToEnd();
    EXPECT_NE(rest.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_GE(rest.size(), 100000u);
}

TEST_F(HostTlsTest, WaitsForASlowClientAndGivesUpOnOneThatStops) {
    StartTlsHost({"--body-timeout", "0.5", "--head-timeout", "0.5"});
    // Pieces with pauses shorter than the body timeout, across the preload.
    const std::string body = Bytes(80000);
    RawClient slow(tlsPort_, Verified());
    ASSERT_TRUE(slow.Connected());
    ASSERT_TRUE(slow.Send(Get(kScript + "/echo", "Content-Length: 80000\r\n", "POST")));
    // Eight pieces of 10000 bytes with 100 ms before each take at least 0.8 s, longer than the 0.5
    // s timeout. The body gets through only if the timeout covers the wait for more data and not
    // the whole body.
    for (std::size_t at = 0; at < body.size(); at += 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(slow.Send(body.substr(at, 10000)));
    }
    const auto response = slow.Read();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->body == body);

    // Stalled within the preload: the server answers 408 itself.
    RawClient preload(tlsPort_, Verified());
    // Only 10 of the 100 announced bytes are sent. The 408 must then be followed by a close, since
    // the missing 90 bytes could otherwise not be told from a next request.
    ASSERT_TRUE(preload.Send(Get(kScript + "/echo", "Content-Length: 100\r\n", "POST") + "0123456789"));
    const auto timedOut = preload.Read();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 408u);
    EXPECT_TRUE(preload.ClosedByPeer());

    // Stalled after the preload: the body is received whole before the
    // call, so the server answers 408 here too.
    RawClient later(tlsPort_, Verified());
    // 60000 of 100000 bytes are past the 49152 of the preload but short of the whole.
    ASSERT_TRUE(later.Send(Get(kScript + "/echo", "Content-Length: 100000\r\n", "POST") + Bytes(60000)));
    const auto laterTimedOut = later.Read();
    ASSERT_TRUE(laterTimedOut);
    EXPECT_EQ(laterTimedOut->status, 408u);
    EXPECT_TRUE(later.ClosedByPeer());

    // A handshake that never comes ends under the head deadline.
    RawClient silent(tlsPort_);
    // This client speaks no TLS, so being connected means no more than an open TCP connection. It
    // sends nothing, and the host has to end it by itself.
    ASSERT_TRUE(silent.Connected());
    EXPECT_TRUE(silent.ClosedByPeer());
}

TEST_F(HostTlsTest, AReplyItsClientReadsSlowlyArrivesWholeAndInOrder) {
    // As on a plain connection; a record the socket took only in part is
    // where the next write must begin.
    StartTlsHost({"--send-buffer", "16384"});
    // The 16 KiB send buffer is far smaller than the helper's replies of 600000 and 3000000 bytes,
    // so a slow reader leaves the host with a full socket partway through. Each call of the lambda
    // opens a new TLS connection.
    ExpectSlowReadersGetWholeReplies(
        [this] { return std::make_unique<RawClient>(tlsPort_, Verified(), std::chrono::seconds(10)); });
}

TEST_F(HostTlsTest, AReplyItsClientDoesNotReadLeavesTheWorkerFreeAndArrivesWholeLater) {
    // As on a plain connection; the records cut short by the full socket go
    // on where they stopped.
    StartTlsHost(kOneThreadSmallSendBuffer);
    // The helper chooses the limits: 30 s for three clients that leave their replies unread and 5
    // s for the one after them. As 5 s is well below the 30 s send timeout, a server thread stuck
    // on an unread reply shows up as a missing answer.
    ExpectUnreadRepliesLeaveTheThreadFree([this](std::chrono::milliseconds timeout) {
        return std::make_unique<RawClient>(tlsPort_, Verified(), timeout);
    });
}

TEST_F(HostTlsTest, EndsTheCallsOfAClientThatGoesAway) {
    StartTlsHost();
    {
        // A client gone in the middle of its body never reaches the extension.
        RawClient client(tlsPort_, Verified());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(Get(kScript + "/echo", "Content-Length: 1000000\r\n", "POST") + Bytes(100000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Gives the host time to notice the closed connection, so that a call wrongly started for it
    // would be in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto count = AskTls(Get(kScript + "/count"));
    ASSERT_TRUE(count);
    // The /count request counts itself, so "1" means that the cut-off POST added nothing.
    EXPECT_EQ(count->body, "1");
    struct Case {
        std::string request;
        std::size_t readFirst;
        std::string event;
    };
    // One client leaves after taking 100000 bytes and the other without reading. The replies of
    // 500 MB and 50 MB are far larger than what socket buffers usually hold, so the host still has
    // data to write when the connection goes.
    const Case cases[] = {
        {Get(kScript + "/stream?n=500000000"), 100000, "write failed after"},
        {Get(kScript + "/pending?ms=300&n=50000000"), 0, "pending reply cut after"},
    };
    for (const auto &c : cases) {
        {
            RawClient client(tlsPort_, Verified());
            ASSERT_TRUE(client.Connected());
            ASSERT_TRUE(client.Send(c.request));
            if (c.readFirst) {
                EXPECT_GE(client.ReadSome(c.readFirst).size(), c.readFirst);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // WaitForEvent also returns when its time runs out, with the last record it saw, so the
        // text has to be searched again here. The block above has closed the client by now, which
        // is what brings the event about.
        EXPECT_NE(WaitForEvent(c.event).find(c.event), std::string::npos) << c.event;
    }
    // After both broken calls a new connection must still get an answer written later by the
    // extension.
    const auto after = AskTls(Get(kScript + "/pending"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "answered later\n");
}

TEST_F(HostTlsTest, ReadsAProxyHeaderBeforeTheHandshake) {
    StartTlsHost({"--proxy-protocol-from", "127.0.0.1"});
    ClientTls tls = Verified();
    // The ClientHello arrives in the same read as the header.
    tls.sentFirst = "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n";
    const auto response = RoundTrip(tlsPort_, tls, Get(kScript + "/vars"));
    ASSERT_TRUE(response);
    auto vars = Variables(response->body);
    EXPECT_EQ(vars["REMOTE_ADDR"], "192.0.2.1");
    EXPECT_EQ(vars["HTTPS"], "on");
}

TEST_F(HostTlsTest, ReloadsTheCertificateOnSighupAndKeepsItWhenTheNewOneIsBad) {
    StartTlsHost();
    // Opened before the reload and used again after it, to see which certificate an existing
    // connection reports.
    RawClient kept(tlsPort_, Verified());
    ASSERT_TRUE(kept.Connected());
    // A failed send or a missing reply comes back as a text that no subject equals, so the
    // comparison fails with the cause in view.
    const auto subjectOn = [](RawClient &client) {
        if (!client.Send(Get(kScript + "/vars")))
            return std::string("<send failed>");
        const auto response = client.Read();
        return response ? Variables(response->body)["HTTPS_SERVER_SUBJECT"] : std::string("<no reply>");
    };
    ASSERT_EQ(subjectOn(kept), cert_.subject);

    // A renewed pair, of another key type, in place of the old files.
    const auto renewed = MakeTestCertificate(folder_, "renewed", KeyKind::Rsa, "Ostrel Renewed");
    // Both files are replaced before the signal. A reload between the two copies would find a
    // certificate and a key that do not match and keep the old pair.
    std::filesystem::copy_file(renewed.certFile, cert_.certFile, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(renewed.keyFile, cert_.keyFile, std::filesystem::copy_options::overwrite_existing);
    host_->Signal(SIGHUP);
    // The signal only sets the reload going. Connecting before this message could still meet the
    // old certificate, which the new CA does not vouch for.
    ASSERT_TRUE(host_->WaitForOutput("TLS certificate reloaded")) << host_->Output();
    ClientTls renewedTls;
    renewedTls.caFile = renewed.caFile;
    const auto fresh = RoundTrip(tlsPort_, renewedTls, Get(kScript + "/vars"));
    ASSERT_TRUE(fresh) << "the new certificate verifies against its own CA";
    auto vars = Variables(fresh->body);
    EXPECT_EQ(vars["HTTPS_SERVER_SUBJECT"], renewed.subject);
    EXPECT_EQ(vars["HTTPS_SERVER_ISSUER"], renewed.issuer);
    // 2048 is the RSA key's size in place of the 256 of the first pair, so the variable follows
    // the new certificate too.
    EXPECT_EQ(vars["HTTPS_SECRETKEYSIZE"], "2048");
    // The connection made before goes on with the certificate it began with.
    EXPECT_EQ(subjectOn(kept), cert_.subject);

    // Bad pairs are refused, and the renewed one stays in use.
    const auto stranger = MakeTestCertificate(folder_, "stranger", KeyKind::Ec, "Ostrel Stranger");
    struct Bad {
        std::string certFrom; // none: the certificate file is gone
        std::string keyFrom;
        std::string reason;
    };
    const Bad bad[] = {
        {renewed.certFile, stranger.keyFile, "does not match certificate"},
        {"", renewed.keyFile, "cannot load certificate " + cert_.certFile + ": No such file or directory"}};
    for (const auto &b : bad) {
        // The old file goes first, because copy_file without an overwrite option fails if the
        // target exists. With an empty certFrom nothing takes its place, and the reload finds no
        // certificate.
        std::filesystem::remove(cert_.certFile);
        if (!b.certFrom.empty())
            std::filesystem::copy_file(b.certFrom, cert_.certFile);
        std::filesystem::copy_file(b.keyFrom, cert_.keyFile, std::filesystem::copy_options::overwrite_existing);
        host_->Signal(SIGHUP);
        // The two reasons differ, so a message left from the first round cannot pass for the
        // second.
        ASSERT_TRUE(host_->WaitForOutput(b.reason)) << host_->Output();
        const auto still = RoundTrip(tlsPort_, renewedTls, Get(kScript + "/vars"));
        ASSERT_TRUE(still) << b.reason;
        EXPECT_EQ(Variables(still->body)["HTTPS_SERVER_SUBJECT"], renewed.subject) << b.reason;
    }
    EXPECT_NE(host_->Output().find("[error] SIGHUP: TLS certificate not reloaded, keeping the current one"),
              std::string::npos);
}

// A pair that is not in regular files is refused at once, and the current
// pair stays in use.
TEST_F(HostTlsTest, RefusesAFifoOrADeviceAtAReload) {
    StartTlsHost();
    const std::string keyFifo = folder_ + "/key.fifo";
    ASSERT_EQ(mkfifo(keyFifo.c_str(), 0600), 0);
    struct Case {
        std::string file; // replaced by a link to `target`
        std::string target;
        std::string reason;
    };
    const Case cases[] = {
        {cert_.keyFile, keyFifo, "cannot load key " + cert_.keyFile + ": not a regular file"},
        {cert_.certFile, "/dev/zero", "cannot load certificate " + cert_.certFile + ": not a regular file"},
    };
    for (const auto &c : cases) {
        const std::string kept = c.file + ".kept";
        // The good file is set aside and put back at the end of the round, so the second case has
        // one bad file, not two, and its message names the right one.
        std::filesystem::rename(c.file, kept);
        std::filesystem::create_symlink(c.target, c.file);
        host_->Signal(SIGHUP);
        // The time limit is part of the test: a host that waited on the FIFO or read on through
        // the device would not report in time.
        ASSERT_TRUE(host_->WaitForOutput(c.reason, std::chrono::seconds(10))) << host_->Output();
        const auto still = AskTls(Get(kScript + "/vars"));
        ASSERT_TRUE(still) << c.reason;
        EXPECT_EQ(Variables(still->body)["HTTPS_SERVER_SUBJECT"], cert_.subject) << c.reason;
        std::filesystem::remove(c.file);
        std::filesystem::rename(kept, c.file);
    }
}

// The files are read off the thread that accepts connections: while a
// reload waits on a key that does not come, new connections are served with
// the current pair, and the reload is refused once its read fails.
TEST_F(HostTlsTest, ServesNewConnectionsWhileAReloadWaitsOnAStalledFile) {
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse here";
    StalledFileSystem stalled;
    ASSERT_TRUE(stalled.Mounted()) << stalled.Output();
    // The host starts with the real key, and the link to the stalled file takes its place only
    // afterwards, so that the reload is what stalls and not the start.
    StartTlsHost();
    std::filesystem::remove(cert_.keyFile);
    std::filesystem::create_symlink(stalled.File(), cert_.keyFile);
    host_->Signal(SIGHUP);
    // Waits until the reload has really begun to read the key. Connections made earlier could be
    // served before the reload started and would prove nothing.
    ASSERT_TRUE(stalled.WaitForRead(std::chrono::seconds(30))) << stalled.Output();

    // Both listeners are tried, with a limit of 5 s, while the read is still held; a reload on the
    // accepting thread would make these clients time out.
    for (const bool tls : {true, false}) {
        auto client = tls ? std::make_unique<RawClient>(tlsPort_, Verified(), std::chrono::seconds(5))
                          : std::make_unique<RawClient>(Port(), std::chrono::seconds(5));
        ASSERT_TRUE(client->Connected()) << "the reload held up accepting";
        ASSERT_TRUE(client->Send(Get(kScript + "/vars")));
        const auto response = client->Read();
        ASSERT_TRUE(response) << "the reload held up accepting";
        if (tls) {
            EXPECT_EQ(Variables(response->body)["HTTPS_SERVER_SUBJECT"], cert_.subject);
        }
    }

    // Ends the stalled read with a failure. Only then can the refusal be logged, and it names the
    // configured path and not the link's target.
    stalled.End();
    EXPECT_TRUE(
        host_->WaitForOutput("TLS certificate not reloaded, keeping the current one: cannot load key " + cert_.keyFile))
        << host_->Output();
}

} // namespace
} // namespace ostrel::host::testing
