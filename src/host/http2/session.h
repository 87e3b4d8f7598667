#pragma once
// One HTTP/2 connection's protocol without its I/O: libnghttp2's session,
// which reads and writes the frames, checks them and keeps the header
// compression, and the streams over it, each one exchange with its call.
// The client's bytes come in through Receive, the frames to send leave
// through Output; calls run where the owner says, and what they do comes
// back through CallNews (TakeCallNews). Streams that a batch of input opens
// and ends are called only once the whole batch is read, so that a stream
// the client resets at once never reaches the extension (unless it resets
// it mid-body, the extension having asked for bodies cut short); at most
// --http2-max-calls of them are inside it at a time, the rest wait their
// turn with their bodies received. Everything here runs on the connection's
// network thread.

#include "config/settings.h"
#include "exchange/exchange.h"
#include "exchange/extension_call.h"
#include "http2/call_news.h"
#include "http2/frame_budget.h"
#include "http2/stream.h"
#include "listen/connection_opener.h"
#include "listen/connection_registry.h"
#include "ops/metrics.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrel::host {

class Http2Session {
public:
    using Clock = std::chrono::steady_clock;

    class Owner {
    public:
        // Runs a call prepared over a stream's exchange: inline or on a server thread.
        virtual void RunCall(ExtensionCall &call) = 0;
        // Request body bytes arrived or reply body bytes went: the rate by
        // which the slowest transfers are evicted.
        virtual void BytesMoved(std::uint64_t n) = 0;

    protected:
        ~Owner() = default;
    };

    // What every connection's session shares.
    struct Shared {
        const Settings &settings;
        const ExchangeServices &exchange;
        const CallEnvironment &environment;
        std::string_view extensionFolder;
        Metrics &metrics;
        const std::atomic<bool> &draining; // told at the next stream: GOAWAY
        WaitPlaces &clientWaits;           // for calls whose replies wait for their client
    };

    Http2Session(const Shared &shared, const ConnectionEnds &ends, const TlsFacts *tls, Owner &owner, CallNews &news);
    ~Http2Session();
    Http2Session(const Http2Session &) = delete;
    Http2Session &operator=(const Http2Session &) = delete;

    // --- bytes
    // The client's bytes, the connection preface first. False once the
    // session has failed: what Output still gives is the last to send.
    bool Receive(const std::uint8_t *data, std::size_t size);
    // Frames to send, appended to out until it holds `most` bytes or none
    // are left; false once the session has failed.
    bool Output(std::string &out, std::size_t most);
    bool WantsRead() const noexcept;
    bool WantsWrite() const noexcept;
    // Nothing more to read or to write: the connection may close.
    bool Over() const noexcept { return failed_ || (!WantsRead() && !WantsWrite()); }

    // --- calls
    void TakeCallNews();
    std::size_t CallsRunning() const noexcept { return callsRunning_; }

    // --- time
    // Acts on the streams whose deadlines have passed: a body too slow (408),
    // a reply the client has not taken for the send timeout (reset), a
    // header block that does not end within the head timeout (the
    // connection ends).
    void Sweep(Clock::time_point now);
    // The client's first frame has come (the preface is past).
    bool Started() const noexcept { return started_; }
    bool NoStreams() const noexcept { return streams_.empty(); }

    // What the registry is told of the connection: its busiest stream.
    ConnectionStage Occupied() const noexcept;

    // --- ending
    // GOAWAY: no new streams; those open finish.
    void GoAway();
    // GOAWAY with an error at once; nothing more is read.
    void Terminate(std::uint32_t error);
    // The connection is gone: every stream ends, every call's writes fail.
    void CancelAll();

private:
    struct Callbacks;
    friend struct Callbacks;

    Http2Stream *Find(std::int32_t id) noexcept;
    void Enter(Http2Stream &stream, Http2Stream::Stage stage) noexcept;
    void BeginStream(std::int32_t id);
    void HeadEnded(Http2Stream &stream, bool endStream);
    void BodyEnded(Http2Stream &stream);
    void BodyData(Http2Stream &stream, const std::uint8_t *data, std::size_t size);
    void Refuse(Http2Stream &stream, unsigned status, std::string_view location = {});
    void SubmitReply(Http2Stream &stream, const ReplyHead &head);
    void StartCalls();
    void CallEnded(Http2Stream &stream, const CallOutcome &outcome);
    // More of its reply may be sent.
    void Resume(Http2Stream &stream);
    void StreamClosed(Http2Stream &stream);
    // Its body ends early with bytes that the extension takes as they are.
    bool TakesCutShort(Http2Stream &stream) const noexcept;
    void FrameSent(const nghttp2_frame &frame);
    // Every frame's first bytes: the flood budget. False once spent.
    bool FrameBegun(const nghttp2_frame_hd &header);
    void Finish(Http2Stream &stream);
    // A misbehaving client: GOAWAY with the error, counted.
    void Cut(std::uint32_t error);

    struct FreeSession {
        void operator()(nghttp2_session *session) const noexcept { nghttp2_session_del(session); }
    };

    const Shared shared_;
    const ConnectionEnds &ends_;
    const TlsFacts *tls_;
    Owner &owner_;
    CallNews &news_;
    const std::thread::id networkThread_;
    // Streams after the session: they go first, and the session calls no
    // callback as it goes.
    std::unique_ptr<nghttp2_session, FreeSession> session_;
    std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
    std::array<std::size_t, Http2Stream::kStages> inStage_{};
    std::deque<std::int32_t> waiting_; // for a call, in order
    std::size_t callsRunning_ = 0;
    std::vector<std::int32_t> told_; // taken from news_
    FrameBudget budget_;
    bool started_ = false;
    bool failed_ = false;
    bool goingAway_ = false;
    bool cut_ = false;
};

} // namespace ostrel::host
