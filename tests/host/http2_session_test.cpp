// The HTTP/2 session in process: its streams, their calls and their replies,
// with libnghttp2's own client session as the peer and an extension written
// here; bytes pass between them on the test's thread, so the order of events
// is the test's. And the pieces below it: a request's head from its fields,
// a reply's head as fields, a stream's reply across threads, the flood budget.

#include "http2/frame_budget.h"
#include "http2/reply_fields.h"
#include "http2/request_head.h"
#include "http2/session.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::host {
namespace {

using namespace std::chrono_literals;

// --- the extension --------------------------------------------------------

using Handler = std::function<DWORD(EXTENSION_CONTROL_BLOCK *)>;
// The extension's entry point is a plain function pointer and cannot carry a lambda's captures, so
// the handler of the current test is kept here. Start sets it and TearDown clears it.
Handler gHandler;

// What the session calls as the extension; its address is put into the call environment, and it
// passes the control block on to the test's handler.
DWORD CallHandler(EXTENSION_CONTROL_BLOCK *ecb) {
    return gHandler(ecb);
}

// The header block travels in the argument typed as DWORD pointer, as this ISAPI request wants,
// and is read as text ending in NUL. The result is false when the session refuses the head.
bool SendHead(EXTENSION_CONTROL_BLOCK *ecb, const std::string &fields) {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"), nullptr,
                                      reinterpret_cast<DWORD *>(const_cast<char *>(fields.c_str()))) != FALSE;
}

// WriteClient takes the size by pointer, so it needs a variable of its own. The result is what a
// test checks to see whether the stream still takes bytes.
bool Write(EXTENSION_CONTROL_BLOCK *ecb, const std::string &bytes) {
    DWORD size = static_cast<DWORD>(bytes.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char *>(bytes.data()), &size, 0) != FALSE;
}

// Ends a call whose handler returned HSE_STATUS_PENDING. The control block must not be used after
// this.
void Done(EXTENSION_CONTROL_BLOCK *ecb) {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

// --- the client ----------------------------------------------------------

struct Reply {
    // Keyed by field name, so a name sent twice keeps its last value.
    std::map<std::string, std::string> fields;
    std::string body;
    // Set when the stream closes, for whatever reason; reset tells a proper end from an error.
    bool ended = false;
    std::uint32_t reset = NGHTTP2_NO_ERROR; // the error it closed with
};

// The peer, built on the library's client session. Ask and Reset only queue frames; Output takes
// the queued bytes out, and Input feeds in the server's bytes, whose callbacks fill replies. It
// owns no socket or thread, so nothing moves until a test asks for it.
class Client {
public:
    // The session gets this as its user pointer, and the callbacks cast it back; that is why a
    // Client cannot be copied. The callback table may be freed once the session exists, because
    // the library copies it. The SETTINGS frame is queued here since it has to be the first frame
    // a client sends.
    Client() {
        nghttp2_session_callbacks *callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name, std::size_t nameSize,
                          const std::uint8_t *value, std::size_t valueSize, std::uint8_t, void *user) {
                // Looking up the stream creates its Reply when the first field arrives. Names and
                // values come with a length and are copied, as the library keeps them only during
                // the callback.
                static_cast<Client *>(user)
                    ->replies[frame->hd.stream_id]
                    .fields[std::string(reinterpret_cast<const char *>(name), nameSize)] =
                    std::string(reinterpret_cast<const char *>(value), valueSize);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session *, std::uint8_t, std::int32_t id, const std::uint8_t *data, std::size_t size,
                          void *user) {
                static_cast<Client *>(user)->replies[id].body.append(reinterpret_cast<const char *>(data), size);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session *, std::int32_t id, std::uint32_t error, void *user) {
                // Also creates the entry when a stream closes without having received a field, so
                // a test can still read its error.
                Reply &reply = static_cast<Client *>(user)->replies[id];
                reply.ended = true;
                reply.reset = error;
                return 0;
            });
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Queues a request and returns its stream id, the key into replies. Without withBody it is a
    // GET whose head ends the stream; with it, a POST whose body is sent as the session asks for
    // it.
    std::int32_t Ask(const std::string &path, const std::string &body = {}, bool withBody = false) {
        // The library reads the body later, through a pointer, when Output runs. A deque leaves
        // its elements where they are when more are added; a vector could move them and leave the
        // pointers of earlier requests dangling.
        bodies_.push_back(body);
        const std::string &kept = bodies_.back();
        const nghttp2_nv fields[] = {Field(":method", withBody ? "POST" : "GET"), Field(":scheme", "http"),
                                     Field(":authority", "localhost"), Field(":path", path)};
        // The provider itself may be local, because the library copies it when the request is
        // submitted; only the string behind it has to last.
        nghttp2_data_provider provider{};
        provider.source.ptr = const_cast<std::string *>(&kept);
        provider.read_callback = [](nghttp2_session *, std::int32_t, std::uint8_t *buf, std::size_t length,
                                    std::uint32_t *flags, nghttp2_data_source *source, void *) -> ssize_t {
            // The stored string shrinks as it is sent, so what is left in it is the rest of the
            // body. The end flag goes out with the last piece, and an empty body sets it at once
            // with zero bytes.
            auto &rest = *static_cast<std::string *>(source->ptr);
            const std::size_t n = std::min(length, rest.size());
            std::memcpy(buf, rest.data(), n);
            rest.erase(0, n);
            if (rest.empty())
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        return nghttp2_submit_request(session_, nullptr, fields, std::size(fields), withBody ? &provider : nullptr,
                                      nullptr);
    }
    // Queues the reset; the server learns of it when the next Output is passed on.
    void Reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

    std::string Output() {
        std::string out;
        const std::uint8_t *data = nullptr;
        // Each call lends a buffer that is valid until the next one, so it is copied at once. The
        // loop ends at 0, nothing left to send, or at a negative error.
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
        return out;
    }
    // The callbacks run inside this call, so replies is up to date when it returns.
    void Input(const std::string &bytes) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }

    // By stream id. A std::map keeps references to its entries valid while others are added, so a
    // test may hold a Reply across several passes.
    std::map<std::int32_t, Reply> replies;

private:
    // Views, not copies: the session copies the fields only when it submits them.
    static nghttp2_nv Field(std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
                          reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    }

    nghttp2_session *session_ = nullptr;
    std::deque<std::string> bodies_; // kept in place while the requests send them
};

// --- the session between them --------------------------------------------

class SessionTest : public ::testing::Test, public Http2Session::Owner {
protected:
    // Creates the session under test with the fixture itself as its owner. A test that changes
    // settings_ does so before this call. Nothing is exchanged until the first Pass.
    void Start(Handler handler) {
        gHandler = std::move(handler);
        environment_.httpExtensionProc = &CallHandler;
        session_ = std::make_unique<Http2Session>(
            Http2Session::Shared{settings_, services_, environment_, "/site", metrics_, draining_, waits_}, ends_,
            nullptr, *this, news_);
    }
    // The session goes first, while the handler is still there and the fixture's members it was
    // given still exist. The handler is then cleared, as it may capture the fixture, which is
    // about to be destroyed.
    void TearDown() override {
        session_.reset();
        gHandler = nullptr;
    }

    // Bytes both ways, and the calls' news, until nothing moves.
    void Pass() {
        // One round moves the client's bytes in, takes the calls' news and moves the session's
        // bytes out. Any movement earns another round, since it may cause more: a reply can open a
        // window, and an ended call can let a waiting stream start.
        for (bool moved = true; moved;) {
            moved = false;
            if (const std::string bytes = client_.Output(); !bytes.empty()) {
                session_->Receive(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
                moved = true;
            }
            // The flag is cleared before the news is taken, so a wake-up that comes during
            // TakeCallNews is kept for the next round and not lost.
            if (std::exchange(woken_, false)) {
                session_->TakeCallNews();
                moved = true;
            }
            std::string out;
            // Takes up to 1 MiB at a time; anything beyond it follows in the next round, which is
            // certain because this one moved bytes.
            session_->Output(out, 1 << 20);
            if (!out.empty()) {
                client_.Input(out);
                moved = true;
            }
        }
    }

    // The session asks its owner to run a call. Here it runs on the spot, on the test's thread, so
    // no call overlaps another and calls_ counts the calls that have started.
    void RunCall(ExtensionCall &call) override {
        ++calls_;
        call.RunInline();
    }
    void BytesMoved(std::uint64_t) override {}

    Settings settings_;
    Metrics metrics_;
    AccessLog accessLog_{""};
    ByteBudget memory_{1 << 20};
    ByteBudget disk_{1 << 20};
    // Built from the members above it, so the order of declaration matters: members are
    // initialised from top to bottom and destroyed in reverse.
    ExchangeServices services_{metrics_, accessLog_, memory_, disk_, settings_.preloadBytes};
    CallEnvironment environment_;
    std::atomic<bool> draining_{false};
    WaitPlaces waits_{4};
    ConnectionEnds ends_{"127.0.0.1", 1000, "127.0.0.1", 80};
    bool woken_ = false;
    // The callback just raises the flag; Pass takes the news later. That keeps the session from
    // being entered again from within a call it is running.
    CallNews news_{[this] { woken_ = true; }};
    std::unique_ptr<Http2Session> session_;
    Client client_;
    int calls_ = 0;
    // Control blocks of calls that returned pending, in the order they started; a test answers
    // them when it chooses.
    std::vector<EXTENSION_CONTROL_BLOCK *> held_;
};

const std::string kScript = "/scripts/OstrelHelper.dll";

// A complete reply with its exact length. A handler can return its result directly; for a held
// call the result is ignored and Done has to follow.
DWORD Answer(EXTENSION_CONTROL_BLOCK *ecb, const std::string &body) {
    SendHead(ecb, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
}

// Ten requests and the resets of the five with even index reach the session in one Receive. Five
// calls are expected, so a call may start only after the whole batch has been read, not as soon as
// its head is complete.
TEST_F(SessionTest, StreamsResetInTheBatchThatOpensThemNeverReachTheExtension) {
    Start([](EXTENSION_CONTROL_BLOCK *ecb) { return Answer(ecb, "called\n"); });
    // Gets the exchange of settings out of the way, so that the batch below holds just the
    // requests and their resets.
    Pass();
    std::vector<std::int32_t> streams;
    for (int i = 0; i < 10; ++i)
        streams.push_back(client_.Ask(kScript + "/x"));
    // The heads on the wire first: a client resets only what it has sent.
    std::string batch = client_.Output();
    for (int i = 0; i < 10; i += 2)
        client_.Reset(streams[i]);
    batch += client_.Output();
    // Handed over directly and not through Pass, because the two outputs have to arrive as a
    // single batch.
    session_->Receive(reinterpret_cast<const std::uint8_t *>(batch.data()), batch.size());
    Pass();
    EXPECT_EQ(calls_, 5);
    for (int i = 1; i < 10; i += 2)
        EXPECT_EQ(client_.replies[streams[i]].body, "called\n");
}

// With room for two calls, five requests arrive and the handler holds what it gets. The other
// three have to wait although their heads and bodies are already in, and start one at a time as
// places fall free.
TEST_F(SessionTest, AtMostMaxCallsRunAndTheRestWaitTheirTurnWithTheirBodies) {
    settings_.http2MaxCalls = 2;
    Start([this](EXTENSION_CONTROL_BLOCK *ecb) {
        held_.push_back(ecb);
        return HSE_STATUS_PENDING;
    });
    Pass();
    std::vector<std::int32_t> streams;
    for (int i = 0; i < 5; ++i)
        streams.push_back(client_.Ask(kScript + "/held", "body " + std::to_string(i), true));
    Pass();
    EXPECT_EQ(calls_, 2);
    EXPECT_EQ(session_->Occupied(), ConnectionStage::Busy);
    // Each answer lets the next waiting stream in, with its body whole.
    for (std::size_t answered = 0; answered < 5; ++answered) {
        // Stops the test before it indexes a call that never started.
        ASSERT_GT(held_.size(), answered);
        EXTENSION_CONTROL_BLOCK *ecb = held_[answered];
        // Sends the request body back. The few bytes of "body 0" are in the control block as a
        // whole, so the handler needs no read of its own, and a body mixed up with another
        // stream's would show in the reply.
        Answer(ecb, std::string(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable));
        Done(ecb);
        Pass();
        // Two calls ran at the start and each answer lets in one more: 3 after the first, 4 after
        // the second, 5 after the third. From then on nobody is waiting and the count stays at 5.
        EXPECT_EQ(calls_, static_cast<int>(std::min<std::size_t>(answered + 3, 5)));
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(client_.replies[streams[i]].body, "body " + std::to_string(i));
    EXPECT_EQ(session_->Occupied(), ConnectionStage::Idle);
}

// The client's reset closes the stream on the wire, but the extension still has the control block
// and may use it. The exchange therefore has to live on until the call itself says it is done.
TEST_F(SessionTest, ACallWhoseStreamIsResetFailsItsNextWriteAndEndsItsExchangeOnlyWhenItEnds) {
    Start([this](EXTENSION_CONTROL_BLOCK *ecb) {
        held_.push_back(ecb);
        return HSE_STATUS_PENDING;
    });
    Pass();
    const std::int32_t stream = client_.Ask(kScript + "/held");
    Pass();
    ASSERT_EQ(held_.size(), 1u);
    client_.Reset(stream);
    Pass();
    // The call still holds its stream: still busy, still in flight.
    EXPECT_EQ(session_->Occupied(), ConnectionStage::Busy);
    EXPECT_EQ(metrics_.Snapshot().requestsInFlight, 1u);
    // The result of the head is not checked; what the extension must be able to rely on is that
    // its write fails.
    SendHead(held_[0], "\r\n");
    EXPECT_FALSE(Write(held_[0], "too late"));
    Done(held_[0]);
    Pass();
    // Done is what releases the stream: the running call, the stream and the request in flight all
    // go to zero together.
    EXPECT_EQ(session_->CallsRunning(), 0u);
    EXPECT_TRUE(session_->NoStreams());
    EXPECT_EQ(metrics_.Snapshot().requestsInFlight, 0u);
    EXPECT_EQ(client_.replies[stream].body, "");
}

// Without a length the stream frames the reply, DATA as the call writes and
// the end when it ends; what only one HTTP/1.1 connection needs is dropped.
TEST_F(SessionTest, AReplyGoesOutAsTheCallWritesItAndEndsWithTheCall) {
    Start([this](EXTENSION_CONTROL_BLOCK *ecb) {
        held_.push_back(ecb);
        return HSE_STATUS_PENDING;
    });
    Pass();
    const std::int32_t stream = client_.Ask(kScript + "/held");
    Pass();
    ASSERT_EQ(held_.size(), 1u);
    // These fields steer a single HTTP/1.1 connection and are not allowed in HTTP/2, where a
    // client would treat the reply as malformed. X-Kept shows that the others pass, in lower case.
    SendHead(held_[0], "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n"
                       "Upgrade: h2c\r\nX-Kept: yes\r\n\r\n");
    EXPECT_TRUE(Write(held_[0], "first "));
    Pass();
    // The reference stays valid through the later passes, which add the second piece to the same
    // entry.
    const Reply &reply = client_.replies[stream];
    EXPECT_EQ(reply.body, "first ");
    // The first piece has arrived while the call is still pending, so the reply is not collected
    // until the end.
    EXPECT_FALSE(reply.ended);
    EXPECT_TRUE(Write(held_[0], "second"));
    Done(held_[0]);
    Pass();
    EXPECT_EQ(reply.body, "first second");
    EXPECT_TRUE(reply.ended);
    // An end without a length is a normal end of the stream, not a reset.
    EXPECT_EQ(reply.reset, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(reply.fields.at(":status"), "200");
    EXPECT_EQ(reply.fields.at("x-kept"), "yes");
    for (const char *gone : {"connection", "keep-alive", "transfer-encoding", "upgrade"})
        EXPECT_EQ(reply.fields.count(gone), 0u) << gone;
}

// --- the pieces -----------------------------------------------------------

// A stream's exchange, and the head that fills its request.
struct OneStreamHead {
    // The members stand in the order they depend on each other: the reply takes the budgets, the
    // places and the news, and the exchange takes the services and the reply. Moving one above
    // what it uses would hand out an object not yet built.
    Settings settings;
    Metrics metrics;
    AccessLog log{""};
    ByteBudget memory{1 << 20};
    ByteBudget disk{1 << 20};
    WaitPlaces waits{1};
    CallNews news{[] {}};
    // Stream 1, with a send timeout of one second and the test's thread as the network thread.
    Http2StreamReply reply{1, memory, disk, waits, news, 1s, std::this_thread::get_id()};
    Exchange exchange{ExchangeServices{metrics, log, memory, disk, 0}, reply};
    Http2RequestHead head{settings};
};

// Finish returns 0 when the exchange's request has been filled, otherwise the status to refuse
// with. What an extension reads has to match HTTP/1.1, so HTTP_HOST is there even when the client
// sent only :authority.
TEST(Http2RequestHead, GivesTheExtensionWhatHttp11WouldAndKeepsItsLimits) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> fields; // after :method GET and :path
        unsigned status;
        std::string host; // as the extension reads it
    };
    // 20000 bytes in one value, enough to pass the default limit on the size of a head and bring
    // the 431.
    const std::string longValue(20000, 'v');
    // If :authority and host are both present they have to agree. The refused length is one byte
    // more than the default body limit of 30000000, and it is refused from the field alone, before
    // any body arrives.
    const Case cases[] = {
        {"Host from :authority", {{":authority", "example.test:8443"}}, 0, "example.test:8443"},
        {"Host as the request gives it", {{"host", "other.test"}}, 0, "other.test"},
        {"the same Host twice", {{":authority", "a.test"}, {"host", "a.test"}}, 0, "a.test"},
        {"two Hosts that differ", {{":authority", "a.test"}, {"host", "b.test"}}, 400, ""},
        {"no Host at all", {}, 400, ""},
        {"a head larger than HTTP/1.1 takes", {{":authority", "a.test"}, {"x-large", longValue}}, 431, ""},
        {"a body larger than allowed", {{":authority", "a.test"}, {"content-length", "30000001"}}, 413, ""},
        {"a length that is not one", {{":authority", "a.test"}, {"content-length", "12a"}}, 400, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new head for each case, because Add collects fields and Finish hands them to one
        // exchange.
        OneStreamHead one;
        Http2RequestHead &head = one.head;
        Exchange &exchange = one.exchange;
        head.Add(":method", "GET");
        head.Add(":path", "/scripts/OstrelHelper.dll/vars?q=1");
        for (const auto &[name, value] : c.fields)
            head.Add(name, value);
        EXPECT_EQ(head.Finish(exchange), c.status);
        // After a refusal the request is not looked at; nothing is promised about how far it was
        // filled.
        if (c.status != 0)
            continue;
        std::string value;
        EXPECT_TRUE(LookUpServerVariable(exchange.Request(), "HTTP_HOST", value));
        EXPECT_EQ(value, c.host);
        EXPECT_TRUE(LookUpServerVariable(exchange.Request(), "SERVER_PROTOCOL", value));
        EXPECT_EQ(value, "HTTP/2");
        EXPECT_EQ(exchange.Request().query, "q=1");
    }
}

// An HTTP/2 client may split its cookies over several fields. They are joined with "; ", as within
// one Cookie field; the ", " used for other repeated fields would give the extension a cookie text
// it cannot take apart.
TEST(Http2RequestHead, JoinsCookieCrumbsAsOneField) {
    OneStreamHead one;
    Http2RequestHead &head = one.head;
    Exchange &exchange = one.exchange;
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "GET"}, {":path", "/"}, {":authority", "a"}, {"cookie", "a=1"}, {"cookie", "b=2"}})
        head.Add(name, value);
    ASSERT_EQ(head.Finish(exchange), 0u);
    std::string cookie;
    EXPECT_TRUE(LookUpServerVariable(exchange.Request(), "HTTP_COOKIE", cookie));
    EXPECT_EQ(cookie, "a=1; b=2");
}

// Four fields are left: the status, the host's date, and the extension's x-name and server.
// Connection and TE are dropped, and the extension's own server field keeps the host's from being
// added. The status has to come first, as HTTP/2 wants it ahead of the ordinary fields.
TEST(Http2ReplyFields, LowerCasesNamesAddsDateAndServerAndDropsConnectionFields) {
    ReplyHead head;
    ASSERT_TRUE(ParseExtensionHead(
        "201 Created", "X-Name: a b \r\nConnection: close\r\nTE: trailers\r\nServer: mine\r\n\r\n", false, head));
    Http2ReplyFields fields;
    fields.Set(head);
    std::vector<std::pair<std::string, std::string>> got;
    for (std::size_t i = 0; i < fields.Count(); ++i) {
        const nghttp2_nv &field = fields.Fields()[i];
        // The names and values come with their lengths and need not end in NUL, so the strings are
        // built from pointer and size.
        got.emplace_back(std::string(reinterpret_cast<const char *>(field.name), field.namelen),
                         std::string(reinterpret_cast<const char *>(field.value), field.valuelen));
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{":status", "201"}));
    // Only the name is compared, since the value is the current time.
    EXPECT_EQ(got[1].first, "date");
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"x-name", "a b"}));
    EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"server", "mine"}));
}

// The time is passed to Spend, so the test moves a second ahead without sleeping. First the whole
// burst is spent at a single instant, then the refill is counted from an empty budget.
TEST(FrameBudget, AllowsABurstThenTheRate) {
    FrameBudget budget;
    const auto start = FrameBudget::Clock::now();
    int spent = 0;
    // The bound of 10000 ends the loop if the budget never refuses; the comparison below then
    // fails.
    while (budget.Spend(start) && spent < 10000)
        ++spent;
    EXPECT_EQ(spent, static_cast<int>(FrameBudget::kBurst));
    // A second later, a second's worth.
    int later = 0;
    while (budget.Spend(start + 1s) && later < 10000)
        ++later;
    EXPECT_EQ(later, static_cast<int>(FrameBudget::kPerSecond));
}

// A write past what may be held waits for the network thread to take some;
// it fails at once when the stream or its connection is cancelled, when no
// place to wait in is free, and on the network thread itself rather than
// wait for itself.
TEST(Http2StreamReply, AWriteThatCannotBeHeldWaitsUntilTakenOrCancelled) {
    // No memory and no disk to hold in.
    ByteBudget memory(0);
    ByteBudget disk(0);
    WaitPlaces waits(1);
    CallNews news([] {});
    const std::string bytes(1000, 'x');
    // 1000 bytes against budgets of zero: nothing can be held, so each Send below has to wait or
    // fail.
    const SendPiece piece{bytes.data(), bytes.size()};
    {
        // Names the test's own thread as the network thread. Waiting here could not end before the
        // 30 s timeout, as the thread that takes the bytes would be the one asleep; the limit of
        // 10 s tells that apart from failing at once, even on a slow machine.
        Http2StreamReply reply(1, memory, disk, waits, news, 30s, std::this_thread::get_id());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(reply.Send(nullptr, std::span(&piece, 1)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "waited on its own network thread";
    }
    {
        // A default thread id belongs to no running thread, so this thread counts as a caller that
        // may wait.
        Http2StreamReply reply(1, memory, disk, waits, news, 30s, std::thread::id());
        std::thread cancel([&] {
            // Gives Send time to start waiting. If the cancel came first, Send would still have to
            // fail, so the result does not hang on the timing.
            std::this_thread::sleep_for(50ms);
            reply.Cancel();
        });
        EXPECT_TRUE(reply.Send(nullptr, std::span(&piece, 1)));
        // Joined before the block ends, because the thread uses the reply, which is destroyed
        // there.
        cancel.join();
    }
    {
        // The one place is taken: no wait, even with the whole send timeout left.
        const WaitPlaces::Place taken = waits.TryTake();
        ASSERT_TRUE(taken);
        Http2StreamReply reply(1, memory, disk, waits, news, 30s, std::thread::id());
        const auto started = std::chrono::steady_clock::now();
        // An error of its own, so that a lack of places can be told from a cancelled stream.
        EXPECT_EQ(reply.Send(nullptr, std::span(&piece, 1)), boost::asio::error::no_buffer_space);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "waited without a place";
        // The same places served all three blocks, so 1 means that just this refusal was counted,
        // not the failure on the network thread or the cancelled wait.
        EXPECT_EQ(waits.Refused(), 1u);
    }
}

} // namespace
} // namespace ostrel::host
