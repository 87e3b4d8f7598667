#include "http1/connection.h"

#include "http1/request_checks.h"
#include "transport/proxy_header_reader.h"
#include "transport/socket_io.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <climits>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 8192;
// A head is read into a buffer that grows with what has come: a connection
// that sends its head slowly holds little more than it sent.
constexpr std::size_t kFirstHeadRead = 1024;
// Above this share of the connection limit (in percent) idle and head waits shrink.
constexpr std::size_t kHighWaterPercent = 80;
constexpr auto kCrowdedIdleTimeout = std::chrono::seconds(5);
constexpr auto kCrowdedHeadTimeout = std::chrono::seconds(10);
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

Connection::Connection(net::ip::tcp::socket socket, HostContext &context, std::shared_ptr<const TlsCredentials> tls)
    : context_(context), socket_(std::move(socket)), stream_(socket_), deadline_(socket_),
      body_(stream_, buffer_, deadline_, context.settings, context.bodyMemory, *this), held_(context.bodyMemory) {
    if (tls)
        stream_.UseTls(std::move(tls));
}

Connection::~Connection() {
    EndRequestMetrics();
    if (registered_)
        context_.registry.Remove(token_);
}

void Connection::Start() {
    token_ = context_.registry.Add(weak_from_this());
    registered_ = true;
    stage_ = ConnectionStage::Head;
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    bool proxied = false;
    if (!ec) {
        remoteAddr_ = remote.address().to_string();
        remotePort_ = remote.port();
        proxied = InAnyRange(context_.settings.proxyProtocolFrom, remote.address());
    }
    const auto local = socket_.local_endpoint(ec);
    if (!ec) {
        localAddr_ = local.address().to_string();
        localPort_ = local.port();
    }
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
    if (const std::size_t bytes = context_.settings.sendBufferBytes; bytes > 0)
        socket_.set_option(net::socket_base::send_buffer_size(static_cast<int>(std::min<std::size_t>(bytes, INT_MAX))),
                           ec);
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), proxied] {
        if (self->context_.stopping) {
            self->Close();
            return;
        }
        // A new connection has the head deadline from its first moment,
        // the TLS handshake included.
        self->deadline_.Arm(self->HeadTimeout(), self);
        if (proxied)
            self->ReadProxyHeader();
        else
            self->OpenStream();
    });
}

// A trusted balancer's connection names its client first; one that does
// not is closed.
void Connection::ReadProxyHeader() {
    AsyncReadProxyHeader(socket_, buffer_,
                         [self = shared_from_this()](beast::error_code ec, const ProxyHeader &header) {
                             if (self->closed_)
                                 return;
                             if (ec || header.status != ProxyHeader::Status::Complete) {
                                 self->Close();
                                 return;
                             }
                             if (header.client) {
                                 self->remoteAddr_ = header.client->address;
                                 self->remotePort_ = header.client->port;
                             }
                             self->OpenStream();
                         });
}

// Under TLS the handshake comes before the first head, and what was read
// past a PROXY header belongs to it.
void Connection::OpenStream() {
    if (!stream_.Secure()) {
        ReadHead();
        return;
    }
    stream_.TakeReadAhead(buffer_.data().data(), buffer_.size());
    buffer_.clear();
    stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
        if (self->closed_)
            return;
        if (ec)
            self->Close();
        else
            self->ReadHead();
    });
}

void Connection::Drain() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->draining_ = true;
        self->TakeQuietFinish();
        if (self->stage_ == ConnectionStage::Head || self->stage_ == ConnectionStage::Idle)
            self->Close();
    });
}

void Connection::Evict() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->TakeQuietFinish();
        const bool close = !self->closed_ && self->stage_ != ConnectionStage::Busy;
        if (close)
            self->Close();
        self->context_.registry.EvictionEnded(self->token_, close, self->stage_);
    });
}

void Connection::Enter(ConnectionStage stage) {
    stage_ = stage;
    ConnectionRegistry::OccupancyOf(token_).Enter(stage);
}

bool Connection::Crowded() const {
    return context_.registry.Count() * 100 >= context_.settings.maxConnections * kHighWaterPercent;
}

std::chrono::milliseconds Connection::HeadTimeout() const {
    const auto configured = context_.settings.headTimeout;
    return Crowded() ? std::min<std::chrono::milliseconds>(configured, kCrowdedHeadTimeout) : configured;
}

std::chrono::milliseconds Connection::IdleTimeout() const {
    const auto configured = context_.settings.idleTimeout;
    return Crowded() ? std::min<std::chrono::milliseconds>(configured, kCrowdedIdleTimeout) : configured;
}

void Connection::ForceClose() {
    // A call inside the extension fails its next I/O now, even when it holds
    // the network thread that would run the close.
    lentFd_.ShutDown();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// --- request head ------------------------------------------------------

void Connection::ReadHead() {
    Enter(ConnectionStage::Head);
    body_.Clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_.settings.maxHeadBytes));
    parser_->body_limit(context_.settings.maxBodyBytes);
    request_.Reset();
    request_.headBytesSeen = buffer_.size() > 0;
    request_.time = std::time(nullptr);
    upload_.Begin(false);
    if (buffer_.size() > 0) {
        meter_.Begin(context_.metrics);
        ParseHead();
    } else {
        ReadHeadMore();
    }
}

void Connection::ReadHeadMore() {
    if (buffer_.capacity() == 0 && !readable_ && !stream_.HasBuffered()) {
        // No buffer is taken before the client has sent something.
        socket_.async_wait(net::socket_base::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                self->OnHeadRead(ec, 0);
            else
                self->ReadHeadBytes();
        });
        return;
    }
    ReadHeadBytes();
}

void Connection::ReadHeadBytes() {
    readable_ = false;
    const std::size_t room = std::clamp(buffer_.size(), kFirstHeadRead, kReadChunk);
    stream_.async_read_some(buffer_.prepare(room),
                            beast::bind_front_handler(&Connection::OnHeadRead, shared_from_this()));
}

void Connection::OnHeadRead(beast::error_code ec, std::size_t bytes) {
    if (closed_)
        return;
    deadline_.NoteTimeout(ec);
    if (ec) {
        // A client that sent part of a head and then too little is told so;
        // one that sent nothing is just closed.
        if (ec == beast::error::timeout && request_.headBytesSeen)
            SendHostReply(408, false);
        else
            Close();
        return;
    }
    buffer_.commit(bytes);
    if (bytes > 0) {
        request_.headBytesSeen = true;
        meter_.Begin(context_.metrics);
    }
    ParseHead();
}

void Connection::ParseHead() {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    // The parser takes whole lines, each once it has seen the byte after it,
    // so a folded line always lies inside the bytes of one call.
    const std::string_view raw(static_cast<const char *>(buffer_.data().data()), used);
    const bool folded = HasObsFold(raw);
    buffer_.consume(used);
    meter_.HeadBytes(used);
    if (folded) {
        SendHostReply(400, false);
        return;
    }
    if (ec == http::error::need_more) {
        ReadHeadMore();
        return;
    }
    if (ec) {
        RejectHead(ec);
        return;
    }
    if (!parser_->is_header_done()) {
        if (buffer_.size() > 0)
            ParseHead();
        else
            ReadHeadMore();
        return;
    }
    OnHead();
}

void Connection::RejectHead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
        // A head too large because of its target is a target too long. The
        // parser may have taken the request line already.
        std::size_t lineLength = parser_->get().target().size();
        if (lineLength == 0) {
            const std::string_view pending(static_cast<const char *>(buffer_.data().data()), buffer_.size());
            lineLength = std::min(pending.find("\r\n"), pending.size());
        }
        SendHostReply(lineLength > context_.settings.maxUrlBytes ? 414 : 431, false);
    } else if (ec == http::error::body_limit) {
        SendHostReply(413, false);
    } else {
        SendHostReply(400, false);
    }
}

void Connection::OnHead() {
    Enter(ConnectionStage::Busy);
    const auto &request = parser_->get();
    request_.time = std::time(nullptr);
    request_.http10 = request.version() == 10;
    request_.headRequest = request.method() == http::verb::head;
    request_.clientKeepAlive = parser_->keep_alive();

    const std::string_view target = request.target();
    unsigned status = 0;
    if (SplitRequestTarget(target, request_.split) != TargetProblem::None)
        status = 400;
    if (!status) {
        const Settings &settings = context_.settings;
        const HeadLimits limits{settings.maxUrlBytes, settings.maxQueryBytes, settings.maxHeaderFields};
        status = CheckRequestHead(request.version(), target, request_.split.query, request, limits);
    }
    if (!status && DecodePath(request_.split.path, request_.decodedPath) != TargetProblem::None)
        status = 400;
    if (!status)
        upload_.Begin(IsImageUpload(request.method(), request_.decodedPath, context_.settings.scriptName));
    if (!status) {
        const auto length = parser_->content_length();
        if (length && *length > context_.settings.maxBodyBytes)
            status = 413;
    }
    if (status) {
        SendHostReply(status, false);
        return;
    }

    body_.Begin(*parser_);

    request_.route = RouteRequest(request_.decodedPath, context_.settings.scriptName);
    switch (request_.route.kind) {
    case RouteKind::RootRedirect: {
        const std::string location = context_.settings.scriptName + "/";
        SendHostReply(302, request_.clientKeepAlive, location);
        return;
    }
    case RouteKind::NotFound:
        SendHostReply(404, request_.clientKeepAlive);
        return;
    case RouteKind::Extension:
        break;
    }

    if (!body_.Done())
        Enter(ConnectionStage::Body);
    if (!body_.Done() && request.version() == 11 && beast::iequals(request[http::field::expect], "100-continue")) {
        deadline_.Arm(context_.settings.sendTimeout, shared_from_this());
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t sent) {
                             self->context_.metrics.ReplyBytes(sent);
                             if (self->closed_)
                                 return;
                             if (ec) {
                                 self->Close();
                                 return;
                             }
                             self->body_.ReadBeforeCall(self);
                         });
        return;
    }
    body_.ReadBeforeCall(shared_from_this());
}

// --- the body ----------------------------------------------------------

void Connection::BodyReadyForCall(beast::error_code ec) {
    if (closed_)
        return;
    if (ec == http::error::body_limit)
        SendHostReply(413, false);
    else if (ec == beast::error::timeout)
        SendHostReply(408, false);
    else if (ec == beast::errc::not_enough_memory || ec == beast::errc::no_space_on_device)
        SendHostReply(500, false);
    else if (IsMalformedBody(ec))
        SendHostReply(400, false);
    else if (ec)
        Close();
    else
        Dispatch();
}

void Connection::BodyBytesArrived(std::uint64_t n) {
    ConnectionRegistry::OccupancyOf(token_).AddBodyBytes(n);
}

void Connection::BodySkipped(beast::error_code ec) {
    if (closed_)
        return;
    if (ec)
        Close();
    else
        WaitForNextRequest();
}

// --- the extension -----------------------------------------------------

void Connection::Dispatch() {
    Enter(ConnectionStage::Busy);
    const auto &request = parser_->get();
    const Route &route = request_.route;
    request_.pathTranslated.assign(context_.extensionFolder);
    request_.pathTranslated += route.pathInfo;

    CallSetup setup;
    setup.facts.method = request.method_string();
    setup.facts.rawTarget = request.target();
    setup.facts.query = request_.split.query;
    setup.facts.scriptName = route.scriptName;
    setup.facts.pathInfo = route.pathInfo;
    setup.facts.pathTranslated = request_.pathTranslated;
    setup.facts.version = request.version();
    setup.facts.fields = &request.base();
    setup.facts.remoteAddr = remoteAddr_;
    setup.facts.remotePort = remotePort_;
    setup.facts.localAddr = localAddr_;
    setup.facts.localPort = localPort_;
    setup.facts.tls = stream_.Tls();
    body_.DescribeForCall(setup);
    setup.framing.clientKeepAlive = KeepsAlive(request_.clientKeepAlive);
    setup.framing.http10 = request_.http10;
    setup.framing.headRequest = request_.headRequest;

    // The call and its strings exist from here until the connection is idle.
    if (!call_)
        call_ = std::make_unique<ExtensionCall>(static_cast<CallTransport &>(*this), context_.environment);
    call_->Prepare(setup);
    inFlight_ = shared_from_this();
    lent_ = true;
    lentFd_.Lend(socket_.native_handle());
    // With nothing read ahead, the client's next bytes come through the watch.
    const bool watch = buffer_.size() == 0 && !stream_.HasBuffered();
    if (watch)
        WatchDuringCall();
    else
        deadline_.Disarm();
    if (context_.placement.Inline())
        call_->RunInline();
    else
        context_.serverThreads.Submit(*call_);
    // Its wait or read starts once the call is on its way, which needs none of it.
    if (watch)
        StartWatch();
}

void Connection::CallFinished() {
    // From the thread that ended the call; inFlight_ keeps this alive.
    if (FinishQuietly())
        return;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->OnCallFinished(); });
}

void Connection::WatchDuringCall() {
    readableAfterCall_ = false;
    // A client silent after a quiet finish is idle from then on; the idle
    // deadline counted from here ends no later, and the watch then sees when
    // the call finished.
    deadline_.Arm(IdleTimeout(), shared_from_this());
    // Published to the call's thread by the submission that follows.
    watch_.store(kWatching, std::memory_order_relaxed);
}

void Connection::StartWatch() {
    if (watchPending_)
        return;
    watchPending_ = true;
    if (stream_.Secure()) {
        socket_.async_wait(net::socket_base::wait_read,
                           [self = shared_from_this()](beast::error_code ec) { self->OnWatchEnded(ec); });
        return;
    }
    // The call reads its body from the store and never the socket, so the
    // watch may read the next head. It borrows the head buffer's storage
    // (empty here) rather than taking new.
    swap(buffer_, watchBuffer_);
    socket_.async_read_some(watchBuffer_.prepare(kFirstHeadRead),
                            beast::bind_front_handler(&Connection::OnWatchRead, shared_from_this()));
}

void Connection::OnWatchRead(beast::error_code ec, std::size_t bytes) {
    watchBuffer_.commit(bytes);
    // Bytes begin the next head, in the buffer that heads are read into; a
    // lingering connection drops them.
    const bool lingering = stage_ == ConnectionStage::Closing;
    if (!lingering && buffer_.size() == 0)
        swap(buffer_, watchBuffer_);
    watchBuffer_.clear();
    watchBuffer_.shrink_to_fit();
    // Once a read has met the client's end (or a fault), the reactor tries
    // no further read before another event, which will not come.
    if (ec && ec != net::error::operation_aborted)
        clientEnded_ = true;
    if (lingering) {
        lingered_ += bytes;
        if (clientEnded_)
            Close();
    }
    OnWatchEnded(ec);
}

bool Connection::FinishQuietly() {
    // While the watch is on, the network thread leaves the connection alone.
    if (watch_.load(std::memory_order_acquire) != kWatching)
        return false;
    const CallOutcome &outcome = call_->Outcome();
    if (!outcome.replyStarted || outcome.headPending || !held_.Empty() || !outcome.AllowsKeepAlive() ||
        !request_.clientKeepAlive || !body_.Done())
        return false;
    // Idle from now on for the choice of whom to evict, before the request
    // counts as ended.
    ConnectionRegistry::OccupancyOf(token_).Enter(ConnectionStage::Idle);
    quietSince_ = Clock::now();
    request_.replyStatus = outcome.status;
    request_.replyBodyBytes = outcome.bodyBytes;
    LogRequest();
    loggedByCall_ = true;
    int expected = kWatching;
    return watch_.compare_exchange_strong(expected, kFinishedQuietly, std::memory_order_acq_rel);
}

bool Connection::TakeQuietFinish() {
    int expected = kFinishedQuietly;
    if (!watch_.compare_exchange_strong(expected, kNoWatch, std::memory_order_acq_rel))
        return false;
    const auto keepAliveUntilDone = EndLending();
    loggedByCall_ = false;
    if (closed_) {
        beast::error_code ignored;
        socket_.close(ignored);
        return true;
    }
    WaitForNextRequest(quietSince_);
    return true;
}

std::shared_ptr<Connection> Connection::EndLending() {
    watch_.store(kNoWatch, std::memory_order_relaxed);
    lent_ = false;
    lentFd_.Reclaim();
    return std::move(inFlight_);
}

void Connection::OnWatchEnded(beast::error_code ec) {
    watchPending_ = false;
    int state = kWatching;
    // What the watch read, if anything, waits in buffer_ for the next head;
    // a watch that read the client's end leaves it to the next wait.
    const bool readable = !ec && buffer_.size() == 0;
    if (watch_.compare_exchange_strong(state, kWatchEnded, std::memory_order_acq_rel)) {
        // The call still runs: the client sent more, or went away.
        readableAfterCall_ = readable;
        return;
    }
    if (state == kFinishedQuietly) {
        readableAfterCall_ = readable;
        TakeQuietFinish();
        return;
    }
    if (std::exchange(idleOnWatch_, false))
        OnIdleReadable(ec);
}

void Connection::OnCallFinished() {
    const auto keepAliveUntilDone = EndLending();
    const CallOutcome &outcome = call_->Outcome();
    if (!std::exchange(loggedByCall_, false)) {
        request_.replyStatus = outcome.status;
        request_.replyBodyBytes = outcome.bodyBytes;
    }
    if (outcome.broken && !closed_) {
        // The client has gone or stalled past its deadline during the call.
        Close();
    }
    if (closed_) {
        beast::error_code ignored;
        socket_.close(ignored);
        LogRequest();
        return;
    }
    if (!outcome.replyStarted) {
        // The extension failed or ended without a reply: the server answers.
        SendHostReply(500, request_.clientKeepAlive && !outcome.broken);
        return;
    }
    const bool keepAlive = outcome.AllowsKeepAlive();
    if (!held_.Empty()) {
        // What the client had not taken when the call ended goes out from
        // here, without the call's thread.
        SendHeld(keepAlive);
        return;
    }
    if (!outcome.headPending) {
        AfterReply(keepAlive);
        return;
    }
    const std::string_view head = call_->PendingHead();
    deadline_.Arm(context_.settings.sendTimeout, shared_from_this());
    net::async_write(stream_, net::buffer(head.data(), head.size()),
                     [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t sent) {
                         self->context_.metrics.ReplyBytes(sent);
                         if (self->closed_ || ec) {
                             self->LogRequest();
                             self->Close();
                             return;
                         }
                         self->AfterReply(keepAlive);
                     });
}

void Connection::SendHeld(bool keepAlive) {
    std::string_view next;
    if (held_.Empty() || !held_.Next(next)) {
        const bool sentAll = held_.Empty();
        held_.Release();
        if (sentAll && !closed_) {
            AfterReply(keepAlive);
            return;
        }
        LogRequest();
        Close();
        return;
    }
    // The send timeout bounds each piece, as it bounds each write of a call.
    deadline_.Arm(context_.settings.sendTimeout, shared_from_this());
    net::async_write(stream_, net::buffer(next.data(), next.size()),
                     [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t sent) {
                         if (self->closed_ || ec) {
                             self->held_.Release();
                             self->LogRequest();
                             self->Close();
                             return;
                         }
                         self->held_.Sent(sent);
                         self->SendHeld(keepAlive);
                     });
}

beast::error_code Connection::Write(std::string_view head, const void *data, std::size_t size) {
    const std::array<SendPiece, 2> pieces{SendPiece{head.data(), head.size()}, SendPiece{data, size}};
    const auto ec = SendOrHold(pieces);
    if (!ec) {
        context_.metrics.ReplyBytes(head.size() + size);
        upload_.Body(data, size);
    }
    return ec;
}

beast::error_code Connection::SendOrHold(std::span<const SendPiece> pieces) {
    const int fd = lentFd_.Fd();
    std::size_t sent = 0;
    // Earlier bytes go first: what the socket takes of them now, so that a
    // client that reads keeps its reply out of the file; a client gone
    // meanwhile fails the write here.
    if (const auto ec = SendHeldFromCall(fd, false))
        return ec;
    if (held_.Empty()) {
        if (const auto ec = stream_.SendNow(fd, pieces, sent))
            return ec;
    }
    std::size_t total = 0;
    for (const SendPiece &piece : pieces)
        total += piece.size;
    if (sent == total || held_.Hold(pieces, sent))
        return {};
    // Past what may be held: the call waits for the client, as long as the
    // send timeout allows each write.
    if (const auto ec = SendHeldFromCall(fd, true))
        return ec;
    std::array<SendPiece, 2> rest{};
    std::size_t count = 0;
    for (const SendPiece &piece : pieces) {
        if (piece.size <= sent) {
            sent -= piece.size;
            continue;
        }
        rest[count++] = SendPiece{static_cast<const char *>(piece.data) + sent, piece.size - sent};
        sent = 0;
    }
    return stream_.SendAll(fd, std::span<const SendPiece>(rest.data(), count), context_.settings.sendTimeout);
}

beast::error_code Connection::SendHeldFromCall(int fd, bool waitForAll) {
    if (held_.Empty())
        return {};
    beast::error_code ec;
    while (!held_.Empty()) {
        std::string_view next;
        if (!held_.Next(next)) {
            ec = net::error::no_buffer_space;
            break;
        }
        const std::array<SendPiece, 1> piece{SendPiece{next.data(), next.size()}};
        std::size_t sent = 0;
        if (waitForAll) {
            ec = stream_.SendAll(fd, piece, context_.settings.sendTimeout);
            sent = next.size();
        } else {
            ec = stream_.SendNow(fd, piece, sent);
        }
        if (ec)
            break;
        held_.Sent(sent);
        if (sent < next.size())
            return {};
    }
    // All gone, or the client with them: the next bytes may be held in memory again.
    held_.Release();
    return ec;
}

beast::error_code Connection::Read(void *data, std::size_t size, std::size_t &got) {
    return body_.ReadForCall(data, size, got);
}

// --- replies and the end of a request ----------------------------------

void Connection::SendHostReply(unsigned status, bool keepAlive, std::string_view location) {
    Enter(ConnectionStage::Busy);
    ReplyFraming framing;
    framing.http10 = request_.http10;
    framing.headRequest = request_.headRequest && parser_ && parser_->is_header_done();
    keepAlive = KeepsAlive(keepAlive);
    request_.replyStatus = status;
    request_.replyBodyBytes = ComposeHostReply(status, framing, keepAlive, location, reply_);
    deadline_.Arm(context_.settings.sendTimeout, shared_from_this());
    net::async_write(stream_, net::buffer(reply_),
                     [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t sent) {
                         self->context_.metrics.ReplyBytes(sent);
                         if (self->closed_ || ec) {
                             self->LogRequest();
                             self->Close();
                             return;
                         }
                         self->AfterReply(keepAlive);
                     });
}

void Connection::AfterReply(bool keepAlive) {
    LogRequest();
    if (closed_)
        return;
    if (!KeepsAlive(keepAlive)) {
        GracefulClose();
        return;
    }
    if (!body_.Done()) {
        if (body_.Chunked() || body_.LeftOnWire() > kSkipBodyLimit) {
            GracefulClose();
            return;
        }
        Enter(ConnectionStage::Body);
        body_.Skip(shared_from_this());
        return;
    }
    WaitForNextRequest();
}

void Connection::WaitForNextRequest(Clock::time_point idleSince) {
    if (draining_ || context_.stopping) {
        GracefulClose();
        return;
    }
    if (buffer_.size() > 0) {
        // A pipelined request is already here.
        deadline_.Arm(HeadTimeout(), shared_from_this());
        ReadHead();
        return;
    }
    // An idle connection keeps no buffers: they come back with its next bytes.
    Enter(ConnectionStage::Idle);
    call_.reset();
    reply_ = std::string();
    parser_.reset();
    body_.Release();
    buffer_.shrink_to_fit();
    deadline_.Arm(idleSince + IdleTimeout(), shared_from_this());
    if (stream_.HasBuffered() || std::exchange(readableAfterCall_, false)) {
        deadline_.Arm(HeadTimeout(), shared_from_this());
        readable_ = true;
        ReadHead();
        return;
    }
    if (watchPending_) {
        idleOnWatch_ = true;
        return;
    }
    socket_.async_wait(net::socket_base::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->OnIdleReadable(ec); });
}

void Connection::OnIdleReadable(beast::error_code ec) {
    if (closed_)
        return;
    if (ec) {
        Close();
        return;
    }
    // The head deadline runs from its first byte.
    deadline_.Arm(HeadTimeout(), shared_from_this());
    readable_ = true;
    ReadHead();
}

void Connection::GracefulClose() {
    // Send the end, then read what the client still sends for a while, so
    // that unread request bytes do not turn the close into a reset that
    // could destroy the reply before the client has read it.
    Enter(ConnectionStage::Closing);
    beast::error_code ec;
    stream_.ShutdownSend(ec);
    // A client whose end has been read sends nothing more to wait for.
    if (ec || clientEnded_) {
        Close();
        return;
    }
    lingered_ = 0;
    buffer_.clear();
    deadline_.Arm(context_.stopping ? Clock::duration(kLingerWhenStopping) : Clock::duration(kLinger),
                  shared_from_this());
    Linger();
}

void Connection::Linger() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (self->closed_)
                                    return;
                                self->lingered_ += bytes;
                                if (ec || self->lingered_ > kLingerLimit) {
                                    self->Close();
                                    return;
                                }
                                self->Linger();
                            });
}

void Connection::Close() {
    if (closed_)
        return;
    closed_ = true;
    deadline_.Stop();
    beast::error_code ec;
    // Shutting down also wakes a call waiting on the socket; a lent
    // descriptor is closed only once the call has ended, so that its number
    // cannot be reused under the call.
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    if (!lent_)
        socket_.close(ec);
}

void Connection::EndRequestMetrics() {
    if (upload_.Active())
        context_.metrics.UploadFinished(upload_.Finish(request_.replyStatus));
    meter_.End(context_.metrics, request_.replyStatus, body_.Received());
}

void Connection::LogRequest() {
    EndRequestMetrics();
    if (!context_.accessLog.Enabled() || request_.replyStatus == 0)
        return;
    AccessLogEntry entry;
    entry.remoteAddr = remoteAddr_;
    entry.when = request_.time;
    entry.status = request_.replyStatus;
    entry.bodyBytes = request_.replyBodyBytes;
    if (parser_ && parser_->is_header_done()) {
        const auto &request = parser_->get();
        entry.method = request.method_string();
        entry.target = request.target();
        entry.version = request.version();
        entry.referer = request[http::field::referer];
        entry.userAgent = request[http::field::user_agent];
    }
    context_.accessLog.Write(entry);
    request_.replyStatus = 0;
}

} // namespace ostrel::host
