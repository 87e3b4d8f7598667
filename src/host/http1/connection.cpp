#include "http1/connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <climits>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kLingerLimit = 1 << 20;
// A body the extension left unread is skipped up to this size to keep the
// connection; a longer one ends it.
constexpr std::uint64_t kSkipBodyLimit = 1 << 20;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kLingerWhenStopping = std::chrono::milliseconds(300);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A chunked body the parser refused, as against one the client ended early
// (nobody to tell) or the socket's failure.
bool IsMalformedBody(beast::error_code ec) {
    return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
           ec != http::error::partial_message && ec != http::error::end_of_stream;
}

} // namespace

Http1Connection::Http1Connection(OpenedConnection opened, HostContext &context)
    : context_(context), socket_(std::move(opened.socket)), stream_(socket_, std::move(opened.tls)), deadline_(socket_),
      buffer_(std::move(opened.readAhead)), exchange_(context.exchangeServices, loan_),
      head_(stream_, buffer_, deadline_, context.settings, exchange_, *this),
      body_(stream_, buffer_, deadline_, context.settings, exchange_.Body(), *this),
      loan_(stream_, context.settings, context.bodyMemory, context.temporaryDisk, context.clientWaits, exchange_,
            *this),
      token_(opened.token), ends_(std::move(opened.ends)) {
    RequestFacts &facts = exchange_.Request();
    facts.remoteAddr = ends_.remoteAddr;
    facts.remotePort = ends_.remotePort;
    facts.localAddr = ends_.localAddr;
    facts.localPort = ends_.localPort;
    facts.tls = stream_.Tls();
}

Http1Connection::~Http1Connection() {
    exchange_.Abandon();
    if (registered_)
        context_.registry.Remove(token_);
}

ConnectionStage Http1Connection::Occupied(Stage stage) noexcept {
    switch (stage) {
    case Stage::Head:
        return ConnectionStage::Head;
    case Stage::Body:
    case Stage::Skip:
        return ConnectionStage::Body;
    case Stage::Call:
    case Stage::Reply:
        return ConnectionStage::Busy;
    case Stage::Held:
        return ConnectionStage::Sending;
    case Stage::Idle:
        return ConnectionStage::Idle;
    case Stage::Linger:
    case Stage::Closed:
        break;
    }
    return ConnectionStage::Closing;
}

void Http1Connection::Enter(Stage stage) {
    stage_ = stage;
    ConnectionRegistry::OccupancyOf(token_).Enter(Occupied(stage));
}

// --- the registry's requests ---------------------------------------------

void Http1Connection::Drain() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->draining_ = true;
        // A call still running ends by telling the connection, which then closes.
        self->loan_.EndQuietFinishes();
        self->TakeQuietFinish();
        const ConnectionStage occupied = Occupied(self->stage_);
        if (occupied == ConnectionStage::Head || occupied == ConnectionStage::Idle)
            self->Close();
    });
}

void Http1Connection::Evict() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->TakeQuietFinish();
        const ConnectionStage occupied = Occupied(self->stage_);
        const bool close = self->stage_ != Stage::Closed && occupied != ConnectionStage::Busy;
        if (close)
            self->Close();
        self->context_.registry.EvictionEnded(self->token_, close, occupied);
    });
}

void Http1Connection::ForceClose() {
    // A call inside the extension fails its next I/O now, even when it holds
    // the network thread that would run the close.
    loan_.ShutDown();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// --- Start -----------------------------------------------------------------

void Http1Connection::Start(Clock::time_point headDeadline) {
    context_.registry.Rebind(token_, weak_from_this());
    registered_ = true;
    deadline_.Arm(headDeadline, shared_from_this());
    ToHead(false);
}

// --- Head ------------------------------------------------------------------

void Http1Connection::ToHead(bool readable) {
    Enter(Stage::Head);
    exchange_.Reset();
    body_.Clear();
    head_.Read(readable, shared_from_this());
}

void Http1Connection::HeadMissing(bool timedOut) {
    if (stage_ == Stage::Closed)
        return;
    if (timedOut)
        ToHostReply(408, false);
    else
        Close();
}

void Http1Connection::HeadRead(unsigned status) {
    if (stage_ == Stage::Closed)
        return;
    if (status) {
        ToHostReply(status, false);
        return;
    }
    // What a reply that comes before the body leaves of it is skipped later.
    body_.Begin(head_.Parser());
    const Route &route = exchange_.MapRoute(context_.settings.scriptName, context_.extensionFolder);
    switch (route.kind) {
    case RouteKind::RootRedirect:
        ToHostReply(302, head_.ClientKeepAlive(), context_.settings.scriptName + "/");
        return;
    case RouteKind::NotFound:
        ToHostReply(404, head_.ClientKeepAlive());
        return;
    case RouteKind::Extension:
        break;
    }
    if (!body_.Done()) {
        // A body that could not be held is refused before it is sent.
        if (!body_.Chunked() && !exchange_.Body().Store().Fits(body_.LeftOnWire())) {
            ToHostReply(503, false);
            return;
        }
        ToBody();
        return;
    }
    exchange_.Body().Finish(BodyEnd::Complete);
    ToCall(false);
}

// --- Body ------------------------------------------------------------------

void Http1Connection::ToBody() {
    Enter(Stage::Body);
    const auto &request = head_.Parser().get();
    if (request.version() == 11 && beast::iequals(request[http::field::expect], "100-continue")) {
        Write(net::buffer(kContinue.data(), kContinue.size()), true,
              [this](std::size_t) { body_.ReadBeforeCall(shared_from_this()); });
        return;
    }
    body_.ReadBeforeCall(shared_from_this());
}

void Http1Connection::BodyReadyForCall(beast::error_code ec) {
    if (stage_ == Stage::Closed)
        return;
    if (ec == http::error::body_limit) {
        ToHostReply(413, false);
    } else if (ec == beast::errc::no_space_on_device) {
        // The temporary disk is full for now.
        ToHostReply(503, false);
    } else if (ec == beast::errc::not_enough_memory) {
        ToHostReply(500, false);
    } else if (IsMalformedBody(ec)) {
        ToHostReply(400, false);
    } else if (ec && exchange_.Body().Size() > 0 && context_.environment.cutShortBodies &&
               context_.environment.cutShortBodies->Taken()) {
        // The client went, or stalled past the limits: what arrived is the
        // body, for an extension that asked for such bodies.
        exchange_.Body().Finish(BodyEnd::CutShort);
        ToCall(true);
    } else if (ec == beast::error::timeout) {
        ToHostReply(408, false);
    } else if (ec) {
        Close();
    } else {
        exchange_.Body().Finish(BodyEnd::Complete);
        ToCall(false);
    }
}

void Http1Connection::BodyBytesArrived(std::uint64_t n) {
    ConnectionRegistry::OccupancyOf(token_).AddBytes(n);
    exchange_.BodyBytes(n);
}

// --- Call ------------------------------------------------------------------

void Http1Connection::ToCall(bool cutShort) {
    Enter(Stage::Call);
    // The call exists from here until the connection is idle.
    if (!call_)
        call_ = std::make_unique<ExtensionCall>(context_.environment);
    call_->Prepare(exchange_);
    inFlight_ = shared_from_this();
    ReplyFraming framing;
    framing.clientKeepAlive = !cutShort && KeepsAlive(head_.ClientKeepAlive());
    framing.http10 = head_.Http10();
    // With nothing read ahead, the client's next bytes come through the watch.
    const bool watch = !cutShort && buffer_.size() == 0 && !stream_.HasBuffered();
    loan_.Lend(framing, watch, !cutShort && head_.ClientKeepAlive() && body_.Done(),
               ConnectionRegistry::OccupancyOf(token_));
    // A body cut short has no client left to answer: the call's writes fail,
    // and the connection closes after it.
    if (cutShort)
        loan_.ShutDown();
    if (watch) {
        watch_.readable = false;
        // A client silent after a quiet finish is idle from then on; the idle
        // deadline counted from here ends no later, and the watch then sees
        // when the call finished.
        deadline_.Arm(context_.IdleTimeout(), shared_from_this());
    } else {
        deadline_.Disarm();
    }
    if (context_.placement.Inline())
        call_->RunInline();
    else
        context_.serverThreads.Submit(*call_);
    // Its wait or read starts once the call is on its way, which needs none of it.
    if (watch)
        StartWatch();
}

void Http1Connection::StartWatch() {
    if (watch_.pending)
        return;
    watch_.pending = true;
    if (stream_.Secure()) {
        socket_.async_wait(net::socket_base::wait_read,
                           [self = shared_from_this()](beast::error_code ec) { self->OnWatchEnded(ec); });
        return;
    }
    // The call reads its body from the body source and never the socket, so
    // the watch may read the next head. It borrows the head buffer's storage
    // (empty here) rather than taking new.
    swap(buffer_, watchBuffer_);
    socket_.async_read_some(watchBuffer_.prepare(HeadReader::kFirstRead),
                            beast::bind_front_handler(&Http1Connection::OnWatchRead, shared_from_this()));
}

void Http1Connection::OnWatchRead(beast::error_code ec, std::size_t bytes) {
    watchBuffer_.commit(bytes);
    // Bytes begin the next head, in the buffer that heads are read into; a
    // lingering connection drops them.
    const bool lingering = stage_ == Stage::Linger;
    if (!lingering && buffer_.size() == 0)
        swap(buffer_, watchBuffer_);
    watchBuffer_.clear();
    watchBuffer_.shrink_to_fit();
    // Once a read has met the client's end (or a fault), the reactor tries
    // no further read before another event, which will not come.
    if (ec && ec != net::error::operation_aborted)
        watch_.clientEnded = true;
    if (lingering) {
        lingered_ += bytes;
        if (watch_.clientEnded)
            Close();
    }
    OnWatchEnded(ec);
}

void Http1Connection::OnWatchEnded(beast::error_code ec) {
    watch_.pending = false;
    // What the watch read, if anything, waits in buffer_ for the next head;
    // a watch that read the client's end leaves it to the next wait.
    const bool readable = !ec && buffer_.size() == 0;
    switch (loan_.EndWatch()) {
    case SocketLoan::WatchEnd::CallRunning:
        // The client sent more, or went away.
        watch_.readable = readable;
        return;
    case SocketLoan::WatchEnd::FinishedQuietly:
        watch_.readable = readable;
        TakeQuietFinish();
        return;
    case SocketLoan::WatchEnd::NotLent:
        // An idle connection waits through the watch.
        if (stage_ == Stage::Idle)
            OnIdleReadable(ec);
        return;
    }
}

void Http1Connection::CallReturned() {
    // From the thread that ended the call; inFlight_ keeps this alive.
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->OnCallReturned(); });
}

bool Http1Connection::TakeQuietFinish() {
    if (!loan_.TakeQuietFinish())
        return false;
    const auto keepAliveUntilDone = std::move(inFlight_);
    if (stage_ == Stage::Closed) {
        beast::error_code ignored;
        socket_.close(ignored);
        return true;
    }
    NextRequest(loan_.QuietSince());
    return true;
}

void Http1Connection::OnCallReturned() {
    const auto keepAliveUntilDone = std::move(inFlight_);
    loan_.Reclaim();
    const CallOutcome &outcome = call_->Outcome();
    exchange_.Answered(outcome.status, outcome.bodyBytes);
    if (outcome.broken && stage_ != Stage::Closed) {
        // The client has gone or stalled past its deadline during the call.
        Close();
    }
    if (stage_ == Stage::Closed) {
        beast::error_code ignored;
        socket_.close(ignored);
        exchange_.End();
        return;
    }
    if (!outcome.replyStarted) {
        // The extension failed or ended without a reply: the server answers.
        ToHostReply(500, head_.ClientKeepAlive() && !outcome.broken);
        return;
    }
    const bool keepAlive = CallKeepsAlive(outcome, loan_.Framing().clientKeepAlive);
    if (!loan_.Held().Empty()) {
        // What the client had not taken when the call ended goes out from
        // here, without the call's thread.
        Enter(Stage::Held);
        SendHeld(keepAlive);
        return;
    }
    Enter(Stage::Reply);
    if (outcome.headPending) {
        SendPending(keepAlive);
        return;
    }
    AfterReply(keepAlive);
}

// --- Reply -----------------------------------------------------------------

template <class Next>
void Http1Connection::Write(net::const_buffer bytes, bool countBytes, Next next) {
    Write(bytes, countBytes, context_.settings.sendTimeout, std::move(next));
}

template <class Next>
void Http1Connection::Write(net::const_buffer bytes, bool countBytes, std::chrono::milliseconds within, Next next) {
    deadline_.Arm(within, shared_from_this());
    net::async_write(stream_, bytes,
                     [self = shared_from_this(), countBytes, next = std::move(next)](beast::error_code ec,
                                                                                     std::size_t sent) mutable {
                         if (countBytes)
                             self->exchange_.ReplyBytes(sent);
                         if (self->stage_ == Stage::Closed || ec) {
                             self->exchange_.End();
                             self->Close();
                             return;
                         }
                         next(sent);
                     });
}

void Http1Connection::ToHostReply(unsigned status, bool keepAlive, std::string_view location) {
    Enter(Stage::Reply);
    ReplyFraming framing;
    framing.http10 = head_.Http10();
    framing.headRequest = exchange_.HeadRequest();
    keepAlive = KeepsAlive(keepAlive);
    exchange_.Answered(status, ComposeHostReply(status, framing, keepAlive, location, reply_));
    Write(net::buffer(reply_), true, [this, keepAlive](std::size_t) { AfterReply(keepAlive); });
}

// The head the call left, and a redirect's body.
void Http1Connection::SendPending(bool keepAlive) {
    const ReplyFraming &framing = loan_.Framing();
    const ReplyHead &head = call_->Head();
    reply_.clear();
    AppendHttp1Head(head, HeadKeepsAlive(head, framing.clientKeepAlive), framing.http10, reply_);
    reply_ += call_->PendingBody();
    Write(net::buffer(reply_), true, [this, keepAlive](std::size_t) { AfterReply(keepAlive); });
}

// What the client had not taken when the call ended, piece by piece; the
// send timeout bounds each piece, as it bounds each write of a call, and
// the minimum send rate the whole reply.
void Http1Connection::SendHeld(bool keepAlive) {
    HeldReply &held = loan_.Held();
    std::string_view next;
    if (held.Empty() || !held.Next(next)) {
        const bool sentAll = held.Empty();
        held.Release();
        if (sentAll) {
            AfterReply(keepAlive);
            return;
        }
        exchange_.End();
        Close();
        return;
    }
    const auto start = Clock::now();
    Write(net::buffer(next.data(), next.size()), false, loan_.Pace().NextWait(),
          [this, keepAlive, start](std::size_t sent) {
              loan_.Pace().Waited(Clock::now() - start, sent);
              ConnectionRegistry::OccupancyOf(token_).AddBytes(sent);
              loan_.Held().Sent(sent);
              SendHeld(keepAlive);
          });
}

void Http1Connection::AfterReply(bool keepAlive) {
    exchange_.End();
    if (stage_ == Stage::Closed)
        return;
    if (!KeepsAlive(keepAlive)) {
        ToLinger();
        return;
    }
    if (!body_.Done()) {
        if (body_.Chunked() || body_.LeftOnWire() > kSkipBodyLimit)
            ToLinger();
        else
            ToSkip();
        return;
    }
    NextRequest();
}

// --- Skip ------------------------------------------------------------------

void Http1Connection::ToSkip() {
    Enter(Stage::Skip);
    body_.Skip(shared_from_this());
}

void Http1Connection::BodySkipped(beast::error_code ec) {
    if (stage_ == Stage::Closed)
        return;
    if (ec)
        Close();
    else
        NextRequest();
}

// --- Idle ------------------------------------------------------------------

void Http1Connection::NextRequest(Clock::time_point idleSince) {
    if (draining_ || context_.stopping) {
        ToLinger();
        return;
    }
    if (buffer_.size() > 0) {
        // A pipelined request is already here.
        deadline_.Arm(context_.HeadTimeout(), shared_from_this());
        ToHead(false);
        return;
    }
    ToIdle(idleSince);
}

void Http1Connection::ToIdle(Clock::time_point idleSince) {
    Enter(Stage::Idle);
    // An idle connection keeps no buffers: they come back with its next bytes.
    call_.reset();
    reply_ = std::string();
    body_.Clear();
    head_.Release();
    exchange_.Idle();
    buffer_.shrink_to_fit();
    deadline_.Arm(idleSince + context_.IdleTimeout(), shared_from_this());
    if (stream_.HasBuffered() || std::exchange(watch_.readable, false)) {
        deadline_.Arm(context_.HeadTimeout(), shared_from_this());
        ToHead(true);
        return;
    }
    // A watch still under way is the idle wait.
    if (watch_.pending)
        return;
    socket_.async_wait(net::socket_base::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->OnIdleReadable(ec); });
}

void Http1Connection::OnIdleReadable(beast::error_code ec) {
    if (stage_ == Stage::Closed)
        return;
    if (ec) {
        Close();
        return;
    }
    // The head deadline runs from its first byte.
    deadline_.Arm(context_.HeadTimeout(), shared_from_this());
    ToHead(true);
}

// --- Linger and Closed -----------------------------------------------------

void Http1Connection::ToLinger() {
    // Send the end, then read what the client still sends for a while, so
    // that unread request bytes do not turn the close into a reset that
    // could destroy the reply before the client has read it.
    Enter(Stage::Linger);
    // No call will read the body now: its memory and disk go back at once.
    exchange_.Body().Release();
    beast::error_code ec;
    stream_.ShutdownSend(ec);
    // A client whose end has been read sends nothing more to wait for.
    if (ec || watch_.clientEnded) {
        Close();
        return;
    }
    lingered_ = 0;
    buffer_.clear();
    deadline_.Arm(context_.stopping ? Clock::duration(kLingerWhenStopping) : Clock::duration(kLinger),
                  shared_from_this());
    Linger();
}

void Http1Connection::Linger() {
    stream_.async_read_some(buffer_.prepare(HeadReader::kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (self->stage_ == Stage::Closed)
                                    return;
                                self->lingered_ += bytes;
                                if (ec || self->lingered_ > kLingerLimit) {
                                    self->Close();
                                    return;
                                }
                                self->Linger();
                            });
}

void Http1Connection::Close() {
    if (stage_ == Stage::Closed)
        return;
    // The registry keeps the stage it saw last: a connection closed under
    // its call is still busy until the call has ended.
    stage_ = Stage::Closed;
    head_.Abandon();
    deadline_.Stop();
    beast::error_code ec;
    // Shutting down also wakes a call waiting on the socket; a lent
    // descriptor is closed only once the call has ended, so that its number
    // cannot be reused under the call.
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    if (!loan_.Lent()) {
        loan_.Held().Release();
        socket_.close(ec);
    }
}

} // namespace ostrel::host
