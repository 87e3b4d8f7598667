// The HTTP/1.1 connection engine in process: connections accepted over
// loopback onto an io_context of the test's, each served by an
// Http1Connection that calls an extension written here. The io_context runs
// on a thread of its own, or, where the order of events is the point, only
// as far as the test drives it.

#include "http1/connection.h"
#include "raw_client.h"
#include "temp_folder.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::host {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::Get;
using testing::RawClient;

const std::string kScript = "/scripts/OstrelHelper.dll";

using Handler = std::function<DWORD(EXTENSION_CONTROL_BLOCK *)>;
// The extension of the engine running now.
Handler gHandler;

DWORD CallHandler(EXTENSION_CONTROL_BLOCK *ecb) {
    return gHandler(ecb);
}

bool Write(EXTENSION_CONTROL_BLOCK *ecb, const std::string &bytes) {
    DWORD size = static_cast<DWORD>(bytes.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char *>(bytes.data()), &size, 0) && size == bytes.size();
}

// A whole reply with its length.
void Answer(EXTENSION_CONTROL_BLOCK *ecb, const std::string &body) {
    std::string head = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"), nullptr,
                               reinterpret_cast<DWORD *>(head.data()));
    Write(ecb, body);
}

void Done(EXTENSION_CONTROL_BLOCK *ecb) {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

// Answers with the whole body it was given.
DWORD Echo(EXTENSION_CONTROL_BLOCK *ecb) {
    std::string body(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable);
    char buffer[4096];
    DWORD size = sizeof buffer;
    while (ecb->ReadClient(ecb->ConnID, buffer, &size) && size > 0) {
        body.append(buffer, size);
        size = sizeof buffer;
    }
    Answer(ecb, body);
    return HSE_STATUS_SUCCESS;
}

// Calls the extension holds (HSE_STATUS_PENDING) for the test to answer.
class HeldCalls {
public:
    DWORD Hold(EXTENSION_CONTROL_BLOCK *ecb) {
        std::lock_guard lock(mutex_);
        calls_.push_back(ecb);
        return HSE_STATUS_PENDING;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    EXTENSION_CONTROL_BLOCK *Take() {
        std::lock_guard lock(mutex_);
        EXTENSION_CONTROL_BLOCK *ecb = calls_.front();
        calls_.erase(calls_.begin());
        return ecb;
    }

private:
    std::mutex mutex_;
    std::vector<EXTENSION_CONTROL_BLOCK *> calls_;
};

// /hold is held, everything else echoed.
Handler HoldOrEcho(HeldCalls &held) {
    return [&held](EXTENSION_CONTROL_BLOCK *ecb) {
        return std::string_view(ecb->lpszPathInfo) == "/hold" ? held.Hold(ecb) : Echo(ecb);
    };
}

// Until done() holds, checking every few milliseconds; false after 10 s.
bool WaitUntil(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Bytes the kernel holds for the descriptor that nobody has read.
int Unread(int fd) {
    int queued = -1;
    return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// A listening socket, the host context and its connections over one io_context.
class Engine {
public:
    Engine(const Settings &settings, Handler handler, bool accessLog = false) : settings_(settings) {
        settings_.maxConnections = 1000;
        settings_.callMode = CallMode::Threads;
        gHandler = std::move(handler);
        logPath_ = accessLog ? folder_ / "access.log" : "";
        accessLog_ = std::make_unique<AccessLog>(logPath_);
        CallEnvironment environment;
        environment.httpExtensionProc = &CallHandler;
        context_ =
            std::make_unique<HostContext>(settings_, environment, folder_.Path().string(), threads_, *accessLog_, log_);
        acceptor_.open(net::ip::tcp::v4());
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
    }

    ~Engine() {
        // Connections left open would keep their handlers alive.
        context_->registry.ForEach([](RegisteredConnection &connection) { connection.ForceClose(); });
        if (runner_.joinable()) {
            WaitUntil([this] { return Open() == 0; });
            work_.reset();
            runner_.join();
        } else {
            RunUntil([this] { return Open() == 0; });
        }
        threads_.Stop(1s);
        gHandler = nullptr;
    }

    // A client, and the server's connection for it; serverFd: the server side's descriptor.
    std::unique_ptr<RawClient> Connect(int *serverFd = nullptr) {
        auto client = std::make_unique<RawClient>(acceptor_.local_endpoint().port(), 10s);
        net::ip::tcp::socket socket(io_);
        acceptor_.accept(socket);
        if (serverFd)
            *serverFd = socket.native_handle();
        const auto http1 = [this](OpenedConnection opened) {
            const auto headDeadline = opened.headDeadline;
            std::make_shared<Http1Connection>(std::move(opened), *context_)->Start(headDeadline);
        };
        std::make_shared<ConnectionOpener>(std::move(socket), *context_, nullptr, false, http1)->Start();
        return client;
    }

    void RunInBackground() {
        runner_ = std::thread([this] { io_.run(); });
    }
    // Runs the context on this thread until done() holds; false after 10 s.
    bool RunUntil(const std::function<bool()> &done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            io_.run_one_for(10ms);
        }
        return true;
    }
    // Runs what is ready now; how many handlers ran.
    std::size_t Poll() { return io_.poll(); }

    std::size_t Open() const { return context_->registry.Count(); }
    ConnectionRegistry &Registry() { return context_->registry; }

    std::size_t LoggedLines() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        const std::string lines = text.str();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    }

private:
    ostrel::testing::TempFolder folder_;
    Settings settings_;
    ServerThreads threads_{2};
    std::string logPath_;
    std::unique_ptr<AccessLog> accessLog_;
    const Log log_{LogLevel::Error};
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
    std::unique_ptr<HostContext> context_;
    net::ip::tcp::acceptor acceptor_{io_};
    std::thread runner_;
};

std::string Post(const std::string &target, const std::string &body, const std::string &extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

std::string Chunked(const std::string &target, const std::string &chunks) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(ConnectionEngine, FramesBodiesByLengthOrChunksAndSkipsWhatAReplyLeftUnread) {
    Settings settings;
    settings.preloadBytes = 16;
    Engine engine(settings, Echo);
    engine.RunInBackground();
    // Past what is skipped to keep the connection, within what a linger reads.
    const std::string long_(std::size_t{1 << 20} + 100, 'L');
    struct Case {
        const char *what;
        std::string request;
        std::vector<unsigned> statuses; // of the replies, in order
        std::string body;               // of the last reply
        bool kept;                      // the connection serves the next request
    };
    const Case cases[] = {
        {"no body", Get(kScript + "/echo"), {200}, "", true},
        {"a length, past the preload",
         Post(kScript + "/echo", "0123456789abcdefXYZ"),
         {200},
         "0123456789abcdefXYZ",
         true},
        {"chunks with an extension and a trailer",
         Chunked(kScript + "/echo", "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n"),
         {200},
         "hello world",
         true},
        {"100-continue, then the body",
         Post(kScript + "/echo", "body", "Expect: 100-continue\r\n"),
         {100, 200},
         "body",
         true},
        {"a malformed chunk", Chunked(kScript + "/echo", "zz\r\nhello\r\n0\r\n\r\n"), {400}, "", false},
        {"a body the reply came before, skipped", Post("/elsewhere", "left unread"), {404}, "", true},
        {"a long body the reply came before", Post("/elsewhere", long_), {404}, "", false},
        {"chunks the reply came before", Chunked("/elsewhere", "5\r\nhello\r\n0\r\n\r\n"), {404}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto client = engine.Connect();
        ASSERT_TRUE(client->Send(c.request));
        std::optional<testing::Response> reply;
        for (const unsigned status : c.statuses) {
            reply = client->Read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, status);
        }
        if (reply->status == 200) {
            EXPECT_EQ(reply->body, c.body);
        }
        if (c.kept) {
            ASSERT_TRUE(client->Send(Post(kScript + "/echo", "next")));
            const auto next = client->Read();
            ASSERT_TRUE(next) << "the connection was not kept";
            EXPECT_EQ(next->body, "next");
        } else {
            EXPECT_TRUE(client->ClosedByPeer());
        }
    }
}

TEST(ConnectionEngine, RefusesABodyOverTheLimitBeforeTheCall) {
    Settings settings;
    settings.maxBodyBytes = 10;
    std::atomic<int> calls{0};
    Engine engine(settings, [&](EXTENSION_CONTROL_BLOCK *ecb) {
        ++calls;
        return Echo(ecb);
    });
    engine.RunInBackground();
    for (const std::string &request : {Post(kScript + "/echo", "01234567890"),
                                       Chunked(kScript + "/echo", "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n")}) {
        const auto client = engine.Connect();
        ASSERT_TRUE(client->Send(request));
        const auto reply = client->Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413u);
        EXPECT_TRUE(client->ClosedByPeer());
    }
    EXPECT_EQ(calls, 0);
}

// The same trickle of body bytes, each well within the body timeout: cut
// with 408 under a minimum rate it does not reach, received whole without one.
TEST(ConnectionEngine, ABodyThatTricklesBelowTheMinimumRateIsCutThoughEachWaitIsShort) {
    for (const std::uint64_t rate : {std::uint64_t{500}, std::uint64_t{0}}) {
        SCOPED_TRACE(rate);
        Settings settings;
        settings.bodyTimeout = 1s;
        settings.minBodyBytesPerSecond = rate;
        Engine engine(settings, Echo);
        engine.RunInBackground();
        const auto client = engine.Connect();
        const std::string body(100, 'b');
        ASSERT_TRUE(client->Send("POST " + kScript + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
        // A byte every 20 ms: 50 a second, 2 s for the body.
        for (const char byte : body) {
            if (!client->Send(std::string(1, byte)))
                break;
            std::this_thread::sleep_for(20ms);
        }
        const auto reply = client->Read();
        ASSERT_TRUE(reply);
        if (rate > 0) {
            EXPECT_EQ(reply->status, 408u);
        } else {
            EXPECT_EQ(reply->status, 200u);
            EXPECT_EQ(reply->body, body);
        }
    }
}

// The same slow reader of a reply, each of its waits well within the send
// timeout: dropped under a minimum send rate it does not reach, served whole
// without one; whether the connection sends what it held after the call, or
// the call waits for the client itself, nothing being held.
TEST(ConnectionEngine, AReplyTakenBelowTheMinimumSendRateIsCutThoughEachWaitIsShort) {
    const std::string reply(1000000, 'r');
    for (const bool held : {true, false}) {
        for (const std::uint64_t rate : {std::uint64_t{1000000}, std::uint64_t{0}}) {
            SCOPED_TRACE(std::string(held ? "held" : "not held") + ", rate " + std::to_string(rate));
            Settings settings;
            settings.sendTimeout = 1s;
            settings.minSendBytesPerSecond = rate;
            settings.sendBufferBytes = 16384;
            if (!held) {
                settings.bodyMemoryBytes = 0;
                settings.temporaryDiskBytes = 0;
            }
            Engine engine(settings, [&](EXTENSION_CONTROL_BLOCK *ecb) {
                // In pieces, as the extension writes a file.
                std::string head = "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n";
                ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"),
                                           nullptr, reinterpret_cast<DWORD *>(head.data()));
                for (std::size_t at = 0; at < reply.size() && Write(ecb, reply.substr(at, 16384)); at += 16384) {
                }
                return DWORD{HSE_STATUS_SUCCESS};
            });
            engine.RunInBackground();
            const auto client = engine.Connect();
            // At most 16 KiB every 50 ms, 328 KB a second: 3 s or more for
            // the reply, which under a rate of 1 MB a second is cut after
            // 1.5 s; some 0.2 s for each piece of it.
            client->ReadSlowly(65536, 50ms, 16384);
            ASSERT_TRUE(client->Send(Get(kScript + "/large")));
            const auto got = client->Read();
            if (rate > 0) {
                EXPECT_FALSE(got) << "the whole reply arrived";
            } else {
                ASSERT_TRUE(got);
                EXPECT_EQ(got->body.size(), reply.size());
            }
        }
    }
}

TEST(ConnectionEngine, DeadlinesEndHeadsIdleConnectionsAndRepliesNobodyTakes) {
    Settings settings;
    settings.headTimeout = 300ms;
    settings.idleTimeout = 300ms;
    settings.sendTimeout = 300ms;
    settings.sendBufferBytes = 16384;
    const std::string large(4 << 20, 'r');
    std::atomic<bool> written{false};
    Engine engine(settings, [&](EXTENSION_CONTROL_BLOCK *ecb) {
        if (std::string_view(ecb->lpszPathInfo) != "/large")
            return Echo(ecb);
        Answer(ecb, large);
        written = true;
        return DWORD{HSE_STATUS_SUCCESS};
    });
    engine.RunInBackground();

    // Part of a head, then nothing: told so. Nothing at all: closed.
    const auto partial = engine.Connect();
    ASSERT_TRUE(partial->Send("GET " + kScript + "/echo HTTP/1.1\r\nHo"));
    const auto timedOut = partial->Read();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 408u);
    EXPECT_TRUE(partial->ClosedByPeer());
    const auto silent = engine.Connect();
    EXPECT_TRUE(silent->ClosedByPeer());

    // A kept connection is closed once idle past its time.
    const auto kept = engine.Connect();
    ASSERT_TRUE(kept->Send(Get(kScript + "/echo")));
    ASSERT_TRUE(kept->Read());
    EXPECT_TRUE(kept->ClosedByPeer());

    // A reply its client does not read: the call hands it all on at once
    // (held), and the connection gives up once a piece of it has waited
    // past the send timeout.
    const auto stalled = engine.Connect();
    stalled->ReadSlowly(4096, 0ms);
    ASSERT_TRUE(stalled->Send(Get(kScript + "/large")));
    EXPECT_TRUE(WaitUntil([&] { return written.load(); })) << "the call waited for the client";
    EXPECT_TRUE(WaitUntil([&] { return engine.Open() == 0; })) << "a connection outlived its deadline";
}

// At the connection limit the registry has the least deserving close first:
// lingering, then longest idle, then longest in its head, then the slowest
// transfer, a body or a reply whose call has ended; never one whose call is
// under way.
TEST(ConnectionEngine, EvictsLingeringThenIdleThenHeadThenTheSlowestTransferButNeverACall) {
    HeldCalls held;
    Settings settings;
    settings.sendBufferBytes = 16384;
    const std::string large(4 << 20, 'r');
    Engine engine(
        settings,
        [&](EXTENSION_CONTROL_BLOCK *ecb) {
            if (std::string_view(ecb->lpszPathInfo) != "/large")
                return HoldOrEcho(held)(ecb);
            Answer(ecb, large);
            return DWORD{HSE_STATUS_SUCCESS};
        },
        true);
    engine.RunInBackground();

    // Each in its stage before the next: a call held, two bodies and a head
    // of which the server has read all there is, two connections idle since
    // their replies were logged, one lingering since its reply's end.
    const auto busy = engine.Connect();
    ASSERT_TRUE(busy->Send(Get(kScript + "/hold")));
    ASSERT_TRUE(WaitUntil([&] { return held.Count() == 1; }));
    const std::string bodyHead = "POST " + kScript + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    int fd = -1;
    const auto slowBody = engine.Connect(&fd);
    ASSERT_TRUE(slowBody->Send(bodyHead + "ab"));
    ASSERT_TRUE(WaitUntil([&] { return Unread(fd) == 0; }));
    const auto fastBody = engine.Connect(&fd);
    ASSERT_TRUE(fastBody->Send(bodyHead + std::string(60, 'f')));
    ASSERT_TRUE(WaitUntil([&] { return Unread(fd) == 0; }));
    const auto head = engine.Connect(&fd);
    ASSERT_TRUE(head->Send("GET " + kScript + "/echo HTTP/1.1\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return Unread(fd) == 0; }));
    const auto olderIdle = engine.Connect();
    ASSERT_TRUE(olderIdle->Send(Get(kScript + "/echo")));
    ASSERT_TRUE(olderIdle->Read());
    ASSERT_TRUE(WaitUntil([&] { return engine.LoggedLines() == 1; }));
    const auto newerIdle = engine.Connect();
    ASSERT_TRUE(newerIdle->Send(Get(kScript + "/echo")));
    ASSERT_TRUE(newerIdle->Read());
    ASSERT_TRUE(WaitUntil([&] { return engine.LoggedLines() == 2; }));
    // A reply its client reads nothing of, held once the call has ended.
    const auto reader = engine.Connect();
    ASSERT_TRUE(reader->Send(Get(kScript + "/large")));
    ASSERT_TRUE(WaitUntil([&] { return engine.Registry().InStage(ConnectionStage::Sending) == 1; }));
    const auto lingering = engine.Connect();
    ASSERT_TRUE(lingering->Send(Get(kScript + "/echo", "Connection: close\r\n")));
    ASSERT_TRUE(lingering->Read());
    ASSERT_TRUE(lingering->ClosedByPeer());

    // The lingering one has sent its end already: the registry has one fewer.
    EXPECT_EQ(engine.Registry().Evict(1), 1u);
    EXPECT_TRUE(WaitUntil([&] { return engine.Open() == 7; }));
    const struct {
        const char *what;
        RawClient *client;
    } order[] = {
        {"the longest idle", olderIdle.get()}, {"the other idle one", newerIdle.get()},
        {"the one in its head", head.get()},   {"the reply nobody reads", reader.get()},
        {"the slowest body", slowBody.get()},  {"the faster body", fastBody.get()},
    };
    for (const auto &next : order) {
        SCOPED_TRACE(next.what);
        EXPECT_EQ(engine.Registry().Evict(1), 1u);
        if (next.client == reader.get()) {
            // What it had been sent, then the end: not the whole reply.
            EXPECT_LT(reader->ReadToEnd().size(), large.size());
        } else {
            EXPECT_TRUE(next.client->ClosedByPeer());
        }
    }
    EXPECT_EQ(engine.Registry().Evict(1), 0u) << "a call under way was chosen";
    // Each counts once its connection has closed for it.
    EXPECT_TRUE(WaitUntil([&] { return engine.Registry().Evictions().Total() == 7; }));
    const EvictionCounts evicted = engine.Registry().Evictions();
    EXPECT_EQ(evicted.idle, 3u);
    EXPECT_EQ(evicted.head, 1u);
    EXPECT_EQ(evicted.body, 2u);
    EXPECT_EQ(evicted.reply, 1u);

    EXTENSION_CONTROL_BLOCK *call = held.Take();
    Answer(call, "held");
    Done(call);
    const auto reply = busy->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "held");
}

// A call whose reply went out whole ends on its own thread without waking the
// network thread (the quiet finish), and the client's next request takes the
// connection up; or the client's next bytes end the watch first, and the
// call's end hands the connection back. Either way both requests are served
// in order and each is logged once. The context runs only as the test drives it.
TEST(ConnectionEngine, TheQuietFinishAndTheWatchsEndInEitherOrderServeTheNextRequest) {
    for (const bool watchEndsFirst : {false, true}) {
        SCOPED_TRACE(watchEndsFirst ? "the next request first" : "the quiet finish first");
        HeldCalls held;
        Engine engine(Settings{}, HoldOrEcho(held), true);
        int serverFd = -1;
        const auto client = engine.Connect(&serverFd);
        ASSERT_TRUE(client->Send(Get(kScript + "/hold")));
        ASSERT_TRUE(engine.RunUntil([&] { return held.Count() == 1; }));
        engine.Poll();
        EXTENSION_CONTROL_BLOCK *call = held.Take();

        const std::string next = Post(kScript + "/echo", "second");
        if (watchEndsFirst) {
            ASSERT_TRUE(client->Send(next));
            // The watch has read the next request and its end has been seen.
            ASSERT_TRUE(engine.RunUntil([&] { return Unread(serverFd) == 0; }));
            engine.Poll();
        }
        Answer(call, "first");
        Done(call);
        if (watchEndsFirst) {
            EXPECT_GT(engine.Poll(), 0u) << "the call's end did not hand the connection back";
        } else {
            EXPECT_EQ(engine.Poll(), 0u) << "the quiet finish woke the network thread";
            EXPECT_EQ(engine.LoggedLines(), 1u) << "not logged by the call's thread";
            ASSERT_TRUE(client->Send(next));
        }
        const auto first = client->Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "first");
        // The second call answers on a server thread while this one drives the context.
        ASSERT_TRUE(engine.RunUntil([&] { return engine.LoggedLines() == 2; }));
        const auto second = client->Read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "second");
        EXPECT_EQ(engine.LoggedLines(), 2u);
    }
}

} // namespace
} // namespace ostrel::host
