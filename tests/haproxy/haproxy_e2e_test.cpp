// End to end behind HAProxy: three ostrel-host nodes serving one site folder,
// started by deploy/haproxy/run-local.sh, the real extension, real HTTP over
// loopback.

#include "host_process.h"
#include "local_cluster.h"
#include "raw_client.h"
#include "tls_test_support.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace ostrel::haproxy::testing {
namespace {

namespace fs = std::filesystem;
using host::testing::ClientTls;
using host::testing::RawClient;
using host::testing::Response;
using Clock = std::chrono::steady_clock;

const std::string kScript = "/scripts/OstrelHelper.dll";
const std::string kREST = kScript + "/datasnap/rest/TOstrelHelper";
constexpr char kSuccess[] = R"({"result":["{\"result\":\"success\"}"]})";

std::string SessionOf(const Response &response) {
    const std::string pragma = response.Header("pragma");
    const auto at = pragma.find("dssession=");
    if (at == std::string::npos)
        return "";
    const auto begin = at + std::string_view("dssession=").size();
    return pragma.substr(begin, pragma.find_first_of(", ", begin) - begin);
}

std::string Echo(const std::string &session) {
    return "GET " + kREST + "/EchoString/abc HTTP/1.1\r\nHost: localhost\r\n" +
           (session.empty() ? "" : "Pragma: dssession=" + session + "\r\n") + "\r\n";
}

std::string UploadRequest(const std::string &folder, const std::string &name, const std::string &bytes) {
    const std::string body = R"({"sessionid":")" + folder + R"(","filename":")" + name + R"(","image":")" +
                             ostrel::testing::Base64(bytes) + R"("})";
    return "POST " + kREST + "/UploadImage HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client on one kept connection to HAProxy, opened again after a failure
// or a close.
class Client {
public:
    explicit Client(std::uint16_t port, std::string source = {}) : port_(port), source_(std::move(source)) {}

    std::optional<Response> Ask(const std::string &request) {
        if (!connection_ || !connection_->Connected())
            connection_ = std::make_unique<RawClient>(port_, std::chrono::seconds(30), source_);
        std::optional<Response> response;
        if (connection_->Send(request))
            response = connection_->Read();
        if (!response || response->Header("connection") == "close")
            connection_.reset();
        return response;
    }

private:
    std::uint16_t port_;
    std::string source_;
    std::unique_ptr<RawClient> connection_;
};

// A REST session kept by one client, opened again when the node holding it
// says it has expired.
struct SessionUser {
    // keep: false for a user that opens a new session with every request.
    explicit SessionUser(std::uint16_t port, bool keep = true) : client(port), keep(keep) {}

    // False on a failed exchange (no reply, or a status other than 200 and 403).
    bool Use() {
        const auto response = client.Ask(Echo(session));
        if (!response || (response->status != 200 && response->status != 403))
            return ++failures, false;
        const std::string node = response->Header("x-ostrel-node");
        if (response->status == 403) {
            ++expired;
            expiredOn.push_back(node);
            session.clear();
            return true;
        }
        if (session.empty()) {
            if (keep)
                session = SessionOf(*response);
            opened.push_back(node);
        } else if (node != opened.back()) {
            strays.push_back(session + " answered by " + node + ", opened on " + opened.back());
        }
        ++uses;
        return true;
    }

    Client client;
    bool keep;
    std::string session;
    std::vector<std::string> opened; // the node of each session opened, in order
    std::vector<std::string> expiredOn;
    std::vector<std::string> strays; // uses answered by another node than the session's
    int uses = 0, expired = 0, failures = 0;
};

// Uploads to one folder of the shared MobileLog and remembers what was
// answered with success.
class Uploader {
public:
    Uploader(std::uint16_t port, std::string folder, unsigned seed)
        : client_(port), folder_(std::move(folder)), seed_(seed) {}

    bool Upload() {
        const std::string name = "u" + std::to_string(seed_) + "-" + std::to_string(count_++) + ".png";
        std::string bytes =
            ostrel::testing::RandomBytes(1000 + (seed_ * 7919 + count_ * 104729) % 30000, seed_ + count_);
        const auto response = client_.Ask(UploadRequest(folder_, name, bytes));
        if (!response || response->status != 200 || response->body != kSuccess) {
            ++failures;
            return false;
        }
        ++byNode[response->Header("x-ostrel-node")];
        stored.emplace(name, std::move(bytes));
        return true;
    }

    std::map<std::string, std::string> stored; // name -> bytes
    std::map<std::string, int> byNode;
    int failures = 0;

private:
    Client client_;
    std::string folder_;
    unsigned seed_ = 0;
    unsigned count_ = 0;
};

// Runs work(0) .. work(threads - 1), each on a thread of its own.
template <class Work>
void RunEach(int threads, Work work) {
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([i, &work] { work(i); });
    for (auto &t : running)
        t.join();
}

class BehindHAProxy : public ::testing::Test {
protected:
    void Start(const std::string &nodeArgs = {}, int drainSeconds = 2) {
        // A port found free may be taken by a test running beside this one
        // before HAProxy binds it: then again, on other ports.
        for (int attempt = 0; attempt < kStartAttempts && !(cluster_ && cluster_->Ready()); ++attempt) {
            cluster_.reset();
            cluster_ = std::make_unique<LocalCluster>(3, nodeArgs, drainSeconds);
        }
        ASSERT_TRUE(cluster_->Ready()) << cluster_->Diagnostics();
    }
    static constexpr int kStartAttempts = 3;
    fs::path Folder(const std::string &name) {
        const auto folder = cluster_->Site() / "MobileLog" / name;
        fs::create_directories(folder);
        return folder;
    }
    void ExpectOnDisk(const fs::path &folder, const std::vector<Uploader> &uploaders) {
        for (const auto &uploader : uploaders)
            for (const auto &[name, bytes] : uploader.stored)
                ASSERT_TRUE(ostrel::testing::ReadFile(folder / name) == bytes) << name;
    }
    std::uint16_t Port() const { return cluster_->Port(); }

    std::unique_ptr<LocalCluster> cluster_;
};

TEST_F(BehindHAProxy, EachSessionKeepsToTheNodeThatOpenedIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Sessions opened one after another spread over the nodes; each is then
    // used 200 times, on a new connection every time, while the others are.
    constexpr int kSessions = 6;
    std::vector<SessionUser> users;
    for (int i = 0; i < kSessions; ++i) {
        users.emplace_back(Port());
        ASSERT_TRUE(users.back().Use());
        ASSERT_FALSE(users.back().session.empty());
        users.back().client = Client(Port());
    }
    RunEach(kSessions, [&](int i) {
        for (int use = 0; use < 200; ++use) {
            users[i].client = Client(Port());
            if (!users[i].Use())
                return;
        }
    });
    std::set<std::string> nodes;
    for (const auto &user : users) {
        EXPECT_EQ(user.failures, 0);
        EXPECT_EQ(user.expired, 0);
        EXPECT_TRUE(user.strays.empty()) << ::testing::PrintToString(user.strays);
        EXPECT_EQ(user.uses, 201);
        ASSERT_EQ(user.opened.size(), 1u);
        nodes.insert(user.opened.front());
    }
    EXPECT_EQ(nodes.size(), 3u);
}

TEST_F(BehindHAProxy, UploadsFromManyClientsLandByteExactInTheOneFolder) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto folder = Folder("many");
    constexpr int kClients = 20, kEach = 50; // 1000 uploads
    std::vector<Uploader> uploaders;
    for (int i = 0; i < kClients; ++i)
        uploaders.emplace_back(Port(), "many", static_cast<unsigned>(i + 1));
    RunEach(kClients, [&](int i) {
        for (int n = 0; n < kEach; ++n)
            uploaders[i].Upload();
    });
    std::map<std::string, int> byNode;
    for (const auto &uploader : uploaders) {
        EXPECT_EQ(uploader.failures, 0);
        for (const auto &[node, count] : uploader.byNode)
            byNode[node] += count;
    }
    EXPECT_EQ(byNode.size(), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), kClients * kEach);
    ExpectOnDisk(folder, uploaders);

    // Every node serves what any node stored.
    const auto &[name, bytes] = *uploaders.front().stored.begin();
    std::set<std::string> servedBy;
    for (int i = 0; i < 30 && servedBy.size() < 3; ++i) {
        Client reader(Port());
        const auto file = reader.Ask("GET " + kScript + "/MobileLog/many/" + name + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(file);
        ASSERT_EQ(file->status, 200u);
        EXPECT_TRUE(file->body == bytes);
        servedBy.insert(file->Header("x-ostrel-node"));
    }
    EXPECT_EQ(servedBy.size(), 3u);
}

TEST_F(BehindHAProxy, TheInvokerPageIsOnlyForAClientOnThisMachine) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string invoker = "GET " + kScript + "/ServerFunctionInvoker HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string root = "GET " + kScript + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Every node sees each client, although they all hear from HAProxy at 127.0.0.2.
    for (int i = 0; i < 3; ++i) {
        const auto local = Client(Port(), "127.0.0.1").Ask(invoker);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->status, 200u) << local->Header("x-ostrel-node");
        EXPECT_NE(local->body.find("<title>OstrelHelper - Server Functions</title>"), std::string::npos);

        // Not enabled for it: the request falls to the default action.
        const auto remote = Client(Port(), "127.0.0.3").Ask(invoker);
        ASSERT_TRUE(remote);
        EXPECT_EQ(remote->status, 302u) << remote->Header("x-ostrel-node");
        EXPECT_EQ(remote->Header("location"), kScript + "/");

        const auto localRoot = Client(Port(), "127.0.0.1").Ask(root);
        const auto remoteRoot = Client(Port(), "127.0.0.3").Ask(root);
        ASSERT_TRUE(localRoot && remoteRoot);
        EXPECT_NE(localRoot->body.find("/ServerFunctionInvoker"), std::string::npos);
        EXPECT_EQ(remoteRoot->body.find("/ServerFunctionInvoker"), std::string::npos);
    }
}

// The recipe prints node addresses that a client can use as they are: only
// HAProxy's own address must send a PROXY header.
TEST_F(BehindHAProxy, TheNodeAddressesPrintedServeClientsDirectly) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const auto &node : cluster_->Nodes()) {
        const auto direct = Client(node.port, "127.0.0.1").Ask(Echo(""));
        ASSERT_TRUE(direct) << node.name;
        EXPECT_EQ(direct->status, 200u) << node.name;
        EXPECT_EQ(direct->body, R"({"result":["abc"]})") << node.name;
        EXPECT_EQ(direct->Header("x-ostrel-node"), "") << node.name << " was reached through HAProxy";

        // From HAProxy's address a connection without the header is refused.
        EXPECT_FALSE(Client(node.port, "127.0.0.2").Ask(Echo(""))) << node.name;
    }
}

// TLS ended at HAProxy, which reads Pragma as over plain HTTP, or passed
// through to the nodes' own TLS listeners behind their PROXY header.
TEST_F(BehindHAProxy, TlsEndsAtHAProxyOrPassesThroughToTheNodes) {
    const std::string certificates = host::testing::MakeTempFolder();
    ASSERT_FALSE(certificates.empty());
    const auto certificate =
        host::testing::MakeTestCertificate(certificates, "front", host::testing::KeyKind::Ec, "Ostrel Test");
    // HAProxy takes the chain and the key from one file.
    const std::string pem = certificates + "/front.pem";
    std::ofstream(pem) << ostrel::testing::ReadFile(certificate.certFile)
                       << ostrel::testing::ReadFile(certificate.keyFile);
    std::uint16_t terminated = 0, passedThrough = 0;
    for (int attempt = 0; attempt < kStartAttempts && !(cluster_ && cluster_->Ready()); ++attempt) {
        terminated = FreePort();
        passedThrough = FreePort();
        cluster_.reset();
        cluster_ = std::make_unique<LocalCluster>(
            3, "", 2,
            std::vector<std::pair<std::string, std::string>>{
                {"OSTREL_TLS_FRONT", "127.0.0.1:" + std::to_string(terminated)},
                {"OSTREL_TLS_CERT", pem},
                {"OSTREL_TLS_PASSTHROUGH_FRONT", "127.0.0.1:" + std::to_string(passedThrough)},
                {"OSTREL_NODE_TLS_CERT", certificate.certFile},
                {"OSTREL_NODE_TLS_KEY", certificate.keyFile}});
    }
    ASSERT_TRUE(cluster_->Ready()) << cluster_->Diagnostics();
    ClientTls tls;
    tls.caFile = certificate.caFile;

    auto askOverTls = [&](std::uint16_t port, const std::string &request, const std::string &source = {}) {
        RawClient client(port, tls, std::chrono::seconds(30), source);
        return client.Send(request) ? client.Read() : std::nullopt;
    };
    const auto opened = askOverTls(terminated, Echo(""));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200u);
    const std::string session = SessionOf(*opened), node = opened->Header("x-ostrel-node");
    ASSERT_FALSE(session.empty());
    for (int use = 0; use < 20; ++use) {
        const auto echoed = askOverTls(terminated, Echo(session));
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->status, 200u);
        EXPECT_EQ(echoed->Header("x-ostrel-node"), node);
    }

    const std::string invoker = "GET " + kScript + "/ServerFunctionInvoker HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto local = askOverTls(passedThrough, invoker, "127.0.0.1");
    const auto remote = askOverTls(passedThrough, invoker, "127.0.0.3");
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(local->status, 200u);
    EXPECT_EQ(remote->status, 302u);
    // HAProxy sees no HTTP in passed-through TLS.
    EXPECT_FALSE(local->HasHeader("x-ostrel-node"));
    std::error_code ignored;
    fs::remove_all(certificates, ignored);
}

// Load of session users and uploaders until `until` returns true or the
// time is up, with `during` run once the load has begun.
struct Load {
    std::vector<SessionUser> users;
    std::vector<Uploader> uploaders;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};

    template <class During>
    void Run(During during) {
        std::thread side([&] {
            while (answered < 200 && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            during();
            stop = true;
        });
        const int total = static_cast<int>(users.size() + uploaders.size());
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        RunEach(total, [&](int i) {
            while (!stop && Clock::now() < deadline) {
                if (i < static_cast<int>(users.size()))
                    users[i].Use();
                else
                    uploaders[i - users.size()].Upload();
                ++answered;
            }
        });
        stop = true;
        side.join();
    }
};

TEST_F(BehindHAProxy, AKilledNodesSessionsExpireOnceAndReopenElsewhere) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Folder("failover");
    Load load;
    for (int i = 0; i < 9; ++i)
        load.users.emplace_back(Port());
    for (int i = 0; i < 6; ++i)
        load.uploaders.emplace_back(Port(), "failover", static_cast<unsigned>(100 + i));
    // The node to kill holds the first user's session, opened before the
    // load so that no thread of it writes what is read here.
    ASSERT_TRUE(load.users.front().Use());
    ASSERT_EQ(load.users.front().opened.size(), 1u);
    const std::string killed = load.users.front().opened.front();
    const pid_t victim = cluster_->Find(killed)->pid;
    load.Run([&] {
        kill(victim, SIGKILL);
        // Load goes on past the balancer's noticing the node is gone.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    int onKilled = 0, failures = 0;
    for (const auto &user : load.users) {
        SCOPED_TRACE(user.opened.front());
        EXPECT_TRUE(user.strays.empty()) << ::testing::PrintToString(user.strays);
        failures += user.failures;
        if (user.opened.front() != killed) {
            EXPECT_EQ(user.expired, 0);
            EXPECT_EQ(user.opened.size(), 1u);
            continue;
        }
        ++onKilled;
        // One 403, from the node the request went to instead, then a new
        // session there that keeps to it.
        EXPECT_EQ(user.expired, 1);
        ASSERT_EQ(user.opened.size(), 2u);
        EXPECT_NE(user.opened.back(), killed);
        EXPECT_NE(user.expiredOn.front(), killed);
        EXPECT_GT(user.uses, 2);
    }
    EXPECT_GE(onKilled, 1);
    // Only what was in flight on the killed node may have failed.
    for (const auto &uploader : load.uploaders)
        failures += uploader.failures;
    EXPECT_LE(failures, static_cast<int>(load.users.size() + load.uploaders.size()));
    ExpectOnDisk(cluster_->Site() / "MobileLog" / "failover", load.uploaders);
}

// tus requests on a connection of their own each, so that HAProxy picks the
// node anew for every one.
std::optional<Response> Tus(std::uint16_t port, const std::string &method, const std::string &path,
                            const std::string &headers, const std::string &body = {}) {
    RawClient client(port);
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nTus-Resumable: 1.0.0\r\n" +
                                headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!client.Send(request))
        return std::nullopt;
    return client.Read(method == "HEAD");
}

std::optional<Response> TusPatch(std::uint16_t port, const std::string &path, std::size_t offset,
                                 const std::string &bytes) {
    return Tus(port, "PATCH", path,
               "Upload-Offset: " + std::to_string(offset) + "\r\nContent-Type: application/offset+octet-stream\r\n",
               bytes);
}

// One counter of a node's metrics, or -1.
long long NodeMetric(const Node &node, const std::string &name) {
    RawClient client(node.metricsPort);
    if (!client.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"))
        return -1;
    const auto response = client.Read();
    if (!response)
        return -1;
    const auto at = response->body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(response->body.substr(at + name.size() + 2));
}

TEST_F(BehindHAProxy, AResumableUploadCutAtHalfGoesOnAtAnotherNodeFromWhatArrived) {
    // A link that drops goes silent; the node gives its body up after a second.
    ASSERT_NO_FATAL_FAILURE(Start("--body-timeout 1"));
    // Each node's extension asks for bodies cut short with its first request.
    for (const Node &node : cluster_->Nodes()) {
        const auto options = Tus(node.port, "OPTIONS", kScript + "/uploads/", "");
        ASSERT_TRUE(options && options->status == 204u) << node.name;
    }
    const fs::path folder = Folder("resumed");
    const std::string image = ostrel::testing::RandomBytes(4 * 1024 * 1024, 31);
    const std::size_t half = image.size() / 2;
    const auto created =
        Tus(Port(), "POST", kScript + "/uploads/",
            "Upload-Length: " + std::to_string(image.size()) + "\r\nUpload-Metadata: sessionid " +
                ostrel::testing::Base64("resumed") + ",filename " + ostrel::testing::Base64("picture.png") + "\r\n");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201u) << created->body;
    const std::string path = created->Header("location");

    // The whole image in one PATCH, as tus clients send it, and the link
    // goes dead at half.
    RawClient dropped(Port());
    ASSERT_TRUE(dropped.Send("PATCH " + path +
                             " HTTP/1.1\r\nHost: localhost\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\n"
                             "Content-Type: application/offset+octet-stream\r\nContent-Length: " +
                             std::to_string(image.size()) + "\r\n\r\n" + image.substr(0, half)));
    std::optional<Response> head;
    for (int i = 0; i < 600 && !(head && head->Header("upload-offset") == std::to_string(half)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        head = Tus(Port(), "HEAD", path, "");
    }
    ASSERT_TRUE(head && head->Header("upload-offset") == std::to_string(half))
        << (head ? head->Header("upload-offset") : "no reply") << cluster_->Diagnostics();

    // The node that took the half dies; the next one goes on from there.
    const Node *cut = nullptr;
    long long most = -1;
    for (const Node &node : cluster_->Nodes())
        if (const long long bytes = NodeMetric(node, "ostrel_host_request_bytes_total"); bytes > most)
            most = bytes, cut = &node;
    ASSERT_NE(cut, nullptr);
    ASSERT_GE(most, static_cast<long long>(half));
    const std::string cutNode = cut->name;
    kill(cut->pid, SIGKILL);
    // Gone whole: a dying node may still take a connection, and HAProxy
    // cannot send a request with a body elsewhere once it has sent it there.
    ASSERT_TRUE(WaitUntilGone(cut->pid, std::chrono::seconds(10)));
    std::optional<Response> resumed;
    for (int i = 0; i < 100 && !(resumed && resumed->status == 200); ++i) {
        resumed = Tus(Port(), "HEAD", path, "");
        if (!resumed || resumed->status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(resumed && resumed->status == 200u) << cluster_->Diagnostics();
    EXPECT_NE(resumed->Header("x-ostrel-node"), cutNode);
    EXPECT_EQ(resumed->Header("upload-offset"), std::to_string(half));
    const auto rest = TusPatch(Port(), path, half, image.substr(half));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 204u) << rest->body;
    EXPECT_NE(rest->Header("x-ostrel-node"), cutNode);
    EXPECT_EQ(rest->Header("upload-offset"), std::to_string(image.size()));
    EXPECT_TRUE(ostrel::testing::ReadFile(folder / "picture.png") == image);
}

TEST_F(BehindHAProxy, ADrainedNodeStopsWithoutAFailedRequest) {
    ASSERT_NO_FATAL_FAILURE(Start({}, 3));
    Folder("drain");
    Load load;
    // Every echo opens a new session, so that a node's stopping costs none.
    for (int i = 0; i < 6; ++i)
        load.users.emplace_back(Port(), false);
    for (int i = 0; i < 6; ++i)
        load.uploaders.emplace_back(Port(), "drain", static_cast<unsigned>(200 + i));
    const Node &drained = cluster_->Nodes().front();
    bool gone = false;
    load.Run([&] {
        kill(drained.pid, SIGTERM);
        gone = WaitUntilGone(drained.pid, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    EXPECT_TRUE(gone);
    std::map<std::string, int> uploadsByNode;
    for (const auto &uploader : load.uploaders) {
        EXPECT_EQ(uploader.failures, 0);
        for (const auto &[node, count] : uploader.byNode)
            uploadsByNode[node] += count;
    }
    EXPECT_GT(uploadsByNode[drained.name], 0);
    for (const auto &user : load.users) {
        EXPECT_EQ(user.failures, 0);
        EXPECT_EQ(user.expired, 0);
    }
    ExpectOnDisk(cluster_->Site() / "MobileLog" / "drain", load.uploaders);
}

} // namespace
} // namespace ostrel::haproxy::testing
