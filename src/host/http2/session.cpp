#include "http2/session.h"

#include "exchange/cut_short_bodies.h"

#include <algorithm>

namespace ostrel::host {

namespace {

using Stage = Http2Stream::Stage;

// An HTTP/2 reply that carries a head only, for 100-continue.
const nghttp2_nv kContinue[] = {
    {const_cast<std::uint8_t *>(reinterpret_cast<const std::uint8_t *>(":status")),
     const_cast<std::uint8_t *>(reinterpret_cast<const std::uint8_t *>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE},
};

bool EndsStream(const nghttp2_frame &frame) noexcept {
    return (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
}

} // namespace

// libnghttp2's C callbacks, each handing on to the session its user data is.
struct Http2Session::Callbacks {
    static Http2Session &Of(void *user) noexcept { return *static_cast<Http2Session *>(user); }

    static int BeginFrame(nghttp2_session *, const nghttp2_frame_hd *header, void *user) {
        Of(user).FrameBegun(*header);
        return 0;
    }

    static int BeginHeaders(nghttp2_session *, const nghttp2_frame *frame, void *user) {
        Http2Session &session = Of(user);
        if (frame->hd.type != NGHTTP2_HEADERS)
            return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            session.BeginStream(frame->hd.stream_id);
        else if (Http2Stream *stream = session.Find(frame->hd.stream_id))
            stream->trailers = true;
        return 0;
    }

    static int Header(nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name, std::size_t nameSize,
                      const std::uint8_t *value, std::size_t valueSize, std::uint8_t, void *user) {
        Http2Stream *stream = Of(user).Find(frame->hd.stream_id);
        // Trailers end a body; their fields are not the request's.
        if (!stream || stream->trailers || stream->stage != Stage::Head)
            return 0;
        stream->Head().Add(std::string_view(reinterpret_cast<const char *>(name), nameSize),
                           std::string_view(reinterpret_cast<const char *>(value), valueSize));
        stream->Request().HeadBytes(nameSize + valueSize);
        return 0;
    }

    static int FrameReceived(nghttp2_session *, const nghttp2_frame *frame, void *user) {
        Http2Session &session = Of(user);
        session.started_ = true;
        Http2Stream *stream = frame->hd.stream_id != 0 ? session.Find(frame->hd.stream_id) : nullptr;
        switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
            if (!stream)
                break;
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
                session.HeadEnded(*stream, EndsStream(*frame));
            else if (EndsStream(*frame))
                session.BodyEnded(*stream);
            break;
        case NGHTTP2_DATA:
            if (stream && EndsStream(*frame))
                session.BodyEnded(*stream);
            break;
        default:
            break;
        }
        return 0;
    }

    static int DataChunk(nghttp2_session *, std::uint8_t, std::int32_t id, const std::uint8_t *data, std::size_t size,
                         void *user) {
        Http2Session &session = Of(user);
        if (Http2Stream *stream = session.Find(id))
            session.BodyData(*stream, data, size);
        return 0;
    }

    static int StreamClose(nghttp2_session *, std::int32_t id, std::uint32_t, void *user) {
        Http2Session &session = Of(user);
        if (Http2Stream *stream = session.Find(id))
            session.StreamClosed(*stream);
        return 0;
    }

    // Frames of types the server does not know are taken as extensions, so
    // that their first bytes reach BeginFrame (the flood budget); their
    // payload is dropped.
    static int ExtensionChunk(nghttp2_session *, const nghttp2_frame_hd *, const std::uint8_t *, std::size_t, void *) {
        return 0;
    }
    static int UnpackExtension(nghttp2_session *, void **payload, const nghttp2_frame_hd *, void *) {
        *payload = nullptr;
        return 0;
    }

    static int FrameSent(nghttp2_session *, const nghttp2_frame *frame, void *user) {
        Of(user).FrameSent(*frame);
        return 0;
    }

    static ssize_t ReadReply(nghttp2_session *, std::int32_t, std::uint8_t *buf, std::size_t length,
                             std::uint32_t *flags, nghttp2_data_source *source, void *) {
        auto &stream = *static_cast<Http2Stream *>(source->ptr);
        bool ended = false;
        bool whole = true;
        const std::size_t n = stream.ReadReply(buf, length, ended, whole);
        // Short of what its head announced: the client must not take it for whole.
        if (ended && !whole)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (ended)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (n == 0) {
            stream.lastSent = Clock::now();
            stream.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }

    // Built once: the session copies them.
    static const nghttp2_session_callbacks &All() {
        static const Table instance;
        return *instance.callbacks;
    }

private:
    struct Table {
        Table() {
            nghttp2_session_callbacks_new(&callbacks);
            nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &BeginFrame);
            nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &BeginHeaders);
            nghttp2_session_callbacks_set_on_header_callback(callbacks, &Header);
            nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &FrameReceived);
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &DataChunk);
            nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &StreamClose);
            nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::FrameSent);
            nghttp2_session_callbacks_set_on_extension_chunk_recv_callback(callbacks, &ExtensionChunk);
            nghttp2_session_callbacks_set_unpack_extension_callback(callbacks, &UnpackExtension);
        }
        ~Table() { nghttp2_session_callbacks_del(callbacks); }
        Table(const Table &) = delete;
        Table &operator=(const Table &) = delete;
        nghttp2_session_callbacks *callbacks = nullptr;
    };
};

Http2Session::Http2Session(const Shared &shared, const ConnectionEnds &ends, const TlsFacts *tls, Owner &owner,
                           CallNews &news)
    : shared_(shared), ends_(ends), tls_(tls), owner_(owner), news_(news), networkThread_(std::this_thread::get_id()) {
    const Settings &settings = shared_.settings;
    nghttp2_option *option = nullptr;
    nghttp2_session *session = nullptr;
    if (nghttp2_option_new(&option) == 0) {
        // Closed streams are not kept: priorities are not followed.
        nghttp2_option_set_no_closed_streams(option, 1);
        nghttp2_option_set_max_deflate_dynamic_table_size(option, settings.http2HpackTableBytes);
        // Past the types HTTP/2 defines (ALTSVC and the later ones included).
        for (unsigned type = NGHTTP2_ALTSVC; type <= 0xFF; ++type)
            nghttp2_option_set_user_recv_extension_type(option, static_cast<std::uint8_t>(type));
        if (nghttp2_session_server_new2(&session, &Callbacks::All(), this, option) != 0)
            session = nullptr;
        nghttp2_option_del(option);
    }
    session_.reset(session);
    if (!session_) {
        failed_ = true;
        return;
    }
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.http2MaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.http2StreamWindowBytes},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, settings.http2HpackTableBytes},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.http2HeaderListBytes},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0 ||
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(settings.http2ConnectionWindowBytes)) != 0)
        failed_ = true;
}

Http2Session::~Http2Session() = default;

// --- bytes -----------------------------------------------------------------

bool Http2Session::Receive(const std::uint8_t *data, std::size_t size) {
    if (failed_)
        return false;
    const ssize_t used = nghttp2_session_mem_recv(session_.get(), data, size);
    if (used < 0) {
        // A client preface that is not one, acknowledgements piling up
        // unread: nothing more to say to it.
        failed_ = true;
        if (used == NGHTTP2_ERR_FLOODED)
            shared_.metrics.Http2ConnectionCut();
        return false;
    }
    StartCalls();
    return true;
}

bool Http2Session::Output(std::string &out, std::size_t most) {
    while (!failed_ && out.size() < most) {
        const std::uint8_t *data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0)
            failed_ = true;
        if (n <= 0)
            break;
        out.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
    }
    // A reset sent for a stalled body may have cut it short for its call.
    StartCalls();
    return !failed_;
}

bool Http2Session::WantsRead() const noexcept {
    return !failed_ && nghttp2_session_want_read(session_.get()) != 0;
}

bool Http2Session::WantsWrite() const noexcept {
    return !failed_ && nghttp2_session_want_write(session_.get()) != 0;
}

// --- streams ---------------------------------------------------------------

Http2Stream *Http2Session::Find(std::int32_t id) noexcept {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::Enter(Http2Stream &stream, Stage stage) noexcept {
    --inStage_[static_cast<std::size_t>(stream.stage)];
    ++inStage_[static_cast<std::size_t>(stage)];
    stream.stage = stage;
}

ConnectionStage Http2Session::Occupied() const noexcept {
    const auto in = [this](Http2Stream::Stage stage) { return inStage_[static_cast<std::size_t>(stage)] > 0; };
    if (in(Stage::Waiting) || in(Stage::Call))
        return ConnectionStage::Busy;
    // Only replies whose calls have ended: evictable, as the slowest transfers are.
    if (in(Stage::Reply))
        return ConnectionStage::Sending;
    if (in(Stage::Body))
        return ConnectionStage::Body;
    if (in(Stage::Head) || !started_)
        return ConnectionStage::Head;
    return ConnectionStage::Idle;
}

void Http2Session::BeginStream(std::int32_t id) {
    auto stream = std::make_unique<Http2Stream>(id, shared_.settings, shared_.exchange, shared_.clientWaits, news_,
                                                networkThread_);
    RequestFacts &facts = stream->Request().Request();
    facts.remoteAddr = ends_.remoteAddr;
    facts.remotePort = ends_.remotePort;
    facts.localAddr = ends_.localAddr;
    facts.localPort = ends_.localPort;
    facts.tls = tls_;
    stream->Request().Begin();
    stream->headSince = Clock::now();
    ++inStage_[static_cast<std::size_t>(Stage::Head)];
    streams_.emplace(id, std::move(stream));
    // Draining: this stream is served, the client opens its next elsewhere.
    if (shared_.draining.load(std::memory_order_relaxed))
        GoAway();
}

void Http2Session::HeadEnded(Http2Stream &stream, bool endStream) {
    stream.remoteEnded = endStream;
    Exchange &exchange = stream.Request();
    if (const unsigned status = stream.Head().Finish(exchange)) {
        Refuse(stream, status);
        return;
    }
    const Settings &settings = shared_.settings;
    const Route &route = exchange.MapRoute(settings.scriptName, shared_.extensionFolder);
    switch (route.kind) {
    case RouteKind::RootRedirect:
        Refuse(stream, 302, settings.scriptName + "/");
        return;
    case RouteKind::NotFound:
        Refuse(stream, 404);
        return;
    case RouteKind::Extension:
        break;
    }
    if (endStream) {
        Enter(stream, Stage::Body);
        BodyEnded(stream);
        return;
    }
    // A body that could not be held is refused before it is sent.
    if (const auto length = stream.Head().ContentLength(); length && !exchange.Body().Store().Fits(*length)) {
        Refuse(stream, 503);
        return;
    }
    Enter(stream, Stage::Body);
    stream.ExpectBody(Clock::now());
    if (stream.Head().ExpectsContinue())
        nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream.Id(), nullptr, kContinue, std::size(kContinue),
                               nullptr);
}

void Http2Session::BodyData(Http2Stream &stream, const std::uint8_t *data, std::size_t size) {
    // Bodies of refused requests are taken and dropped.
    if (stream.stage != Stage::Body)
        return;
    owner_.BytesMoved(size);
    if (const unsigned status = stream.TakeBody(data, size, Clock::now()))
        Refuse(stream, status);
}

void Http2Session::BodyEnded(Http2Stream &stream) {
    stream.remoteEnded = true;
    if (stream.stage != Stage::Body)
        return;
    stream.Request().Body().Finish(BodyEnd::Complete);
    Enter(stream, Stage::Waiting);
    waiting_.push_back(stream.Id());
}

void Http2Session::Refuse(Http2Stream &stream, unsigned status, std::string_view location) {
    const ReplyHead &head = stream.OwnReply(status, location);
    Enter(stream, Stage::Reply);
    SubmitReply(stream, head);
}

void Http2Session::SubmitReply(Http2Stream &stream, const ReplyHead &head) {
    stream.replySubmitted = true;
    stream.status = head.status;
    stream.lastSent = Clock::now();
    const Http2ReplyFields &fields = stream.Fields(head);
    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = &Callbacks::ReadReply;
    if (nghttp2_submit_response(session_.get(), stream.Id(), fields.Fields(), fields.Count(),
                                head.bodiless ? nullptr : &body) != 0)
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.Id(), NGHTTP2_INTERNAL_ERROR);
}

// --- calls -----------------------------------------------------------------

void Http2Session::StartCalls() {
    while (!waiting_.empty() && callsRunning_ < shared_.settings.http2MaxCalls) {
        Http2Stream *stream = Find(waiting_.front());
        waiting_.pop_front();
        // One the client reset meanwhile is dropped here, never called.
        if (!stream || stream->stage != Stage::Waiting)
            continue;
        ExtensionCall &call = stream->PrepareCall(shared_.environment);
        Enter(*stream, Stage::Call);
        stream->CallStarted();
        ++callsRunning_;
        owner_.RunCall(call);
    }
}

void Http2Session::TakeCallNews() {
    news_.Take(told_);
    for (const std::int32_t id : told_) {
        Http2Stream *stream = Find(id);
        if (!stream)
            continue;
        Http2StreamReply::News news = stream->Reply().TakeNews();
        if (stream->closed) {
            // Only its end matters now.
            if (news.outcome && stream->CallRunning())
                CallEnded(*stream, *news.outcome);
            continue;
        }
        if (news.head && !stream->replySubmitted)
            SubmitReply(*stream, *news.head);
        if (news.outcome && stream->CallRunning())
            CallEnded(*stream, *news.outcome);
        else if (stream->replySubmitted)
            Resume(*stream);
    }
    StartCalls();
}

void Http2Session::CallEnded(Http2Stream &stream, const CallOutcome &outcome) {
    stream.CallOver(outcome);
    --callsRunning_;
    if (stream.closed) {
        Finish(stream);
        return;
    }
    Enter(stream, Stage::Reply);
    ExtensionCall &call = *stream.Call();
    if (!outcome.replyStarted) {
        // The extension failed or ended without a reply: the server answers.
        Refuse(stream, 500);
        return;
    }
    if (outcome.headPending && !stream.replySubmitted) {
        // A head it gave without body bytes, or a redirect with its body.
        stream.SendFirst(call.PendingBody());
        SubmitReply(stream, call.Head());
        return;
    }
    Resume(stream);
}

void Http2Session::Resume(Http2Stream &stream) {
    // Its wait for the client starts now, not when it ran out of bytes.
    if (stream.deferred) {
        stream.deferred = false;
        stream.lastSent = Clock::now();
    }
    nghttp2_session_resume_data(session_.get(), stream.Id());
}

// --- frames sent and streams closed ---------------------------------------

void Http2Session::FrameSent(const nghttp2_frame &frame) {
    if (frame.hd.type == NGHTTP2_GOAWAY) {
        if (frame.goaway.error_code != NGHTTP2_NO_ERROR && !cut_) {
            cut_ = true;
            shared_.metrics.Http2ConnectionCut();
        }
        return;
    }
    if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA)
        return;
    Http2Stream *stream = Find(frame.hd.stream_id);
    if (!stream)
        return;
    stream->Request().ReplyBytes(frame.hd.length);
    if (frame.hd.type == NGHTTP2_DATA) {
        const auto now = Clock::now();
        stream->bodySent += frame.hd.length;
        stream->pace.Waited(now - stream->lastSent, frame.hd.length);
        stream->lastSent = now;
        owner_.BytesMoved(frame.hd.length);
    }
    if (!EndsStream(frame))
        return;
    stream->replyEnded = true;
    Enter(*stream, Stage::Done);
    // The reply came before the whole body: the client may stop sending it.
    if (!stream->remoteEnded)
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id(), NGHTTP2_NO_ERROR);
}

void Http2Session::StreamClosed(Http2Stream &stream) {
    stream.closed = true;
    // Reset before its reply went out whole: what the call writes goes nowhere.
    if (!stream.replyEnded)
        stream.Reply().Cancel();
    if (TakesCutShort(stream)) {
        // Reset mid-body, by the client or for its stall, or the connection
        // gone: what arrived is the body, for an extension that asked for
        // such bodies. Its call waits its turn; its reply goes to no one.
        stream.Request().Body().Finish(BodyEnd::CutShort);
        Enter(stream, Stage::Waiting);
        waiting_.push_back(stream.Id());
        return;
    }
    // A call holds the stream until it ends.
    if (!stream.CallRunning())
        Finish(stream);
}

bool Http2Session::TakesCutShort(Http2Stream &stream) const noexcept {
    const CutShortBodies *cutShort = shared_.environment.cutShortBodies;
    return stream.stage == Stage::Body && stream.Request().Body().Size() > 0 && cutShort && cutShort->Taken();
}

void Http2Session::Finish(Http2Stream &stream) {
    Exchange &exchange = stream.Request();
    exchange.Answered(stream.replySubmitted ? stream.status : 0, stream.bodySent);
    exchange.End();
    --inStage_[static_cast<std::size_t>(stream.stage)];
    streams_.erase(stream.Id());
}

// --- floods and deadlines --------------------------------------------------

bool Http2Session::FrameBegun(const nghttp2_frame_hd &header) {
    bool costs = false;
    switch (header.type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
        costs = (header.flags & NGHTTP2_FLAG_ACK) == 0;
        break;
    case NGHTTP2_PRIORITY:
        costs = true;
        break;
    case NGHTTP2_DATA:
    case NGHTTP2_HEADERS:
    case NGHTTP2_CONTINUATION:
        // A frame that carries nothing and ends nothing.
        costs = header.length == 0 && (header.flags & (NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS)) == 0;
        break;
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_GOAWAY:
    case NGHTTP2_WINDOW_UPDATE:
    case NGHTTP2_PUSH_PROMISE:
        break;
    default:
        costs = true; // a type this server does not know
        break;
    }
    if (!costs || budget_.Spend(Clock::now()))
        return true;
    Cut(NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
}

void Http2Session::Cut(std::uint32_t error) {
    // From here on the session reads nothing more.
    nghttp2_session_terminate_session(session_.get(), error);
}

void Http2Session::Sweep(Clock::time_point now) {
    std::vector<Http2Stream *> slow;
    std::vector<Http2Stream *> stalled;
    for (auto &[id, stream] : streams_) {
        if (stream->closed)
            continue;
        // A header block cannot be interleaved: one that does not end
        // holds the whole connection.
        if (stream->stage == Stage::Head && now - stream->headSince > shared_.settings.headTimeout) {
            Terminate(NGHTTP2_NO_ERROR);
            return;
        }
        if (stream->stage == Stage::Body && now >= stream->BodyDeadline())
            slow.push_back(stream.get());
        else if (stream->replySubmitted && !stream->replyEnded && now - stream->lastSent >= stream->pace.NextWait() &&
                 stream->Sending())
            stalled.push_back(stream.get());
    }
    for (Http2Stream *stream : slow) {
        // Its reset hands what arrived to the call (StreamClosed).
        if (TakesCutShort(*stream))
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id(), NGHTTP2_CANCEL);
        else
            Refuse(*stream, 408);
    }
    // A reply the client has not taken for the send timeout, or has taken
    // slower than the minimum send rate: the stream goes, as an HTTP/1.1
    // client that does not read is dropped.
    for (Http2Stream *stream : stalled) {
        stream->Reply().Cancel();
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id(), NGHTTP2_CANCEL);
    }
}

// --- ending ----------------------------------------------------------------

void Http2Session::GoAway() {
    if (goingAway_ || failed_)
        return;
    goingAway_ = true;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Session::Terminate(std::uint32_t error) {
    if (!failed_)
        nghttp2_session_terminate_session(session_.get(), error);
}

void Http2Session::CancelAll() {
    failed_ = true;
    news_.Cancel();
    // Bodies received whole but not yet called go uncalled; those cut
    // short here are called, their turns taken as calls end.
    waiting_.clear();
    std::vector<Http2Stream *> open;
    for (auto &[id, stream] : streams_)
        if (!stream->closed)
            open.push_back(stream.get());
    for (Http2Stream *stream : open)
        StreamClosed(*stream);
    StartCalls();
}

} // namespace ostrel::host
