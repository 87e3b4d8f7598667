#include "connection.h"

#include "request_checks.h"
#include "socket_io.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>

#include <sys/socket.h>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kChunkedGrowth = 65536;
// A chunked body may have grown the body buffer up to the body limit; an
// idle connection does not keep that much.
constexpr std::size_t kKeptBodyBuffer = 1 << 20;
constexpr std::size_t kLingerLimit = 1 << 20;
// A body the extension left unread is skipped up to this size to keep the
// connection; a longer one ends it.
constexpr std::uint64_t kSkipBodyLimit = 1 << 20;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kLingerWhenStopping = std::chrono::milliseconds(300);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Before a call whose body goes on past the preload, the network thread
// waits (without a thread of its own) until the kernel holds the rest, up to
// this much, so that the call's thread then reads it without waiting on the
// client; a client that has not sent it within kGatherTime gets its call
// started anyway and the call waits for the rest, as without the gathering.
constexpr std::uint64_t kGatherAtMost = 4 << 20;
constexpr auto kGatherTime = std::chrono::milliseconds(50);

} // namespace

Connection::Connection(net::ip::tcp::socket socket, HostContext &context)
    : context_(context), socket_(std::move(socket)), deadline_(socket_.get_executor()),
      call_(*this, context.environment) {}

Connection::~Connection() {
    if (registered_)
        context_.registry.Remove(token_);
}

void Connection::Start() {
    token_ = context_.registry.Add(weak_from_this());
    registered_ = true;
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remoteAddr_ = remote.address().to_string();
        remotePort_ = remote.port();
    }
    const auto local = socket_.local_endpoint(ec);
    if (!ec) {
        localAddr_ = local.address().to_string();
        localPort_ = local.port();
    }
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        if (self->context_.stopping) {
            self->Close();
            return;
        }
        // A new connection has the head deadline from its first moment.
        self->ArmDeadline(self->context_.settings.headTimeout);
        self->ReadHead();
    });
}

void Connection::Drain() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->draining_ = true;
        if (self->phase_ == Phase::WaitingForRequest || self->phase_ == Phase::ReadingHead)
            self->Close();
    });
}

void Connection::ForceClose() {
    // A call inside the extension fails its next I/O now, even when it holds
    // the network thread that would run the close.
    lentFd_.ShutDown();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// --- deadlines ---------------------------------------------------------

void Connection::ArmDeadline(Clock::time_point at) {
    timedOut_ = false;
    deadlineAt_ = at;
    // Deadlines mostly move later: a wait that ends no later than `at` is
    // kept and waits on from there when it ends, which spares the timer
    // queue a cancel and a new wait on every request.
    if (deadlineWaiting_ && deadline_.expiry() <= at)
        return;
    WaitForDeadline(at);
}

void Connection::WaitForDeadline(Clock::time_point at) {
    const unsigned generation = ++deadlineGeneration_;
    deadlineWaiting_ = true;
    deadline_.expires_at(at); // ends an earlier wait, whose generation is then stale
    deadline_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
        if (generation != self->deadlineGeneration_)
            return;
        self->deadlineWaiting_ = false;
        if (ec || self->closed_ || !self->deadlineAt_)
            return;
        if (Clock::now() < *self->deadlineAt_) {
            self->WaitForDeadline(*self->deadlineAt_);
            return;
        }
        self->deadlineAt_.reset();
        self->timedOut_ = true;
        beast::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

void Connection::DisarmDeadline() {
    // A wait still pending finds no deadline when it ends.
    deadlineAt_.reset();
    timedOut_ = false;
}

void Connection::NoteTimeout(beast::error_code &ec) const {
    if (ec && timedOut_)
        ec = beast::error::timeout;
}

std::chrono::milliseconds Connection::BodyWaitLimit() const {
    // The body gets the body timeout per wait, and over the whole body no
    // more time than the timeout plus what the minimum rate allows for the
    // bytes so far; time the extension spends does not count.
    std::chrono::milliseconds wait = context_.settings.bodyTimeout;
    if (const auto rate = context_.settings.minBodyBytesPerSecond; rate > 0) {
        const auto credit = context_.settings.bodyTimeout + std::chrono::milliseconds(bodyReceived_ * 1000 / rate) -
                            std::chrono::duration_cast<std::chrono::milliseconds>(bodyWaited_);
        wait = std::clamp(credit, std::chrono::milliseconds::zero(), wait);
    }
    return wait;
}

void Connection::SetBodyDeadline() {
    const auto now = Clock::now();
    bodyReadStart_ = now;
    ArmDeadline(now + BodyWaitLimit());
}

// --- request head ------------------------------------------------------

void Connection::ReadHead() {
    phase_ = Phase::ReadingHead;
    if (body_.size() > kKeptBodyBuffer)
        std::vector<unsigned char>().swap(body_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_.settings.maxHeadBytes));
    parser_->body_limit(context_.settings.maxBodyBytes);
    headBytesSeen_ = buffer_.size() > 0;
    headRequest_ = false;
    clientKeepAlive_ = false;
    chunked_ = false;
    bodyLeft_ = 0;
    http10_ = false;
    replyStatus_ = 0;
    replyBodyBytes_ = 0;
    requestTime_ = std::time(nullptr);
    if (buffer_.size() > 0)
        ParseHead();
    else
        ReadHeadMore();
}

void Connection::ReadHeadMore() {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            beast::bind_front_handler(&Connection::OnHeadRead, shared_from_this()));
}

void Connection::OnHeadRead(beast::error_code ec, std::size_t bytes) {
    if (closed_)
        return;
    NoteTimeout(ec);
    if (ec) {
        // A client that sent part of a head and then too little is told so;
        // one that sent nothing is just closed.
        if (ec == beast::error::timeout && headBytesSeen_)
            SendHostReply(408, false);
        else
            Close();
        return;
    }
    buffer_.commit(bytes);
    if (bytes > 0)
        headBytesSeen_ = true;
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
    const auto &request = parser_->get();
    requestTime_ = std::time(nullptr);
    http10_ = request.version() == 10;
    headRequest_ = request.method() == http::verb::head;
    clientKeepAlive_ = parser_->keep_alive();

    const std::string_view target = request.target();
    unsigned status = 0;
    if (SplitRequestTarget(target, split_) != TargetProblem::None)
        status = 400;
    if (!status)
        status = CheckRequestHead(request.version(), target, split_.query, request, context_.limits);
    if (!status && DecodePath(split_.path, decodedPath_) != TargetProblem::None)
        status = 400;
    if (!status) {
        const auto length = parser_->content_length();
        if (length && *length > context_.settings.maxBodyBytes)
            status = 413;
    }
    if (status) {
        SendHostReply(status, false);
        return;
    }

    chunked_ = parser_->chunked();
    bodyLeft_ = chunked_ ? 0 : parser_->content_length().value_or(0);

    route_ = RouteRequest(decodedPath_, context_.settings.scriptName);
    switch (route_.kind) {
    case RouteKind::RootRedirect: {
        const std::string location = context_.settings.scriptName + "/";
        SendHostReply(302, clientKeepAlive_, location);
        return;
    }
    case RouteKind::NotFound:
        SendHostReply(404, clientKeepAlive_);
        return;
    case RouteKind::Extension:
        break;
    }

    if (!RequestBodyDone() && request.version() == 11 && beast::iequals(request[http::field::expect], "100-continue")) {
        phase_ = Phase::ReadingBody;
        ArmDeadline(context_.settings.bodyTimeout);
        net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (self->closed_)
                                 return;
                             if (ec) {
                                 self->Close();
                                 return;
                             }
                             self->ReadBody();
                         });
        return;
    }
    ReadBody();
}

// --- request body before the call --------------------------------------

bool Connection::RequestBodyDone() const {
    if (chunked_)
        return parser_ && parser_->is_done();
    return bodyLeft_ == 0;
}

// A body of announced length is plain bytes: read straight into the
// destination, first from what the head's read brought along.
template <class Handler>
void Connection::ReadLengthBody(void *data, std::size_t size, Handler &&handler) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, bodyLeft_));
    if (buffer_.size() > 0) {
        const std::size_t n = net::buffer_copy(net::buffer(data, want), buffer_.data());
        buffer_.consume(n);
        bodyLeft_ -= n;
        bodyReceived_ += n;
        handler(beast::error_code{}, n);
        return;
    }
    SetBodyDeadline();
    socket_.async_read_some(net::buffer(data, want),
                            [self = shared_from_this(),
                             handler = std::forward<Handler>(handler)](beast::error_code ec, std::size_t n) mutable {
                                self->bodyWaited_ += Clock::now() - self->bodyReadStart_;
                                self->NoteTimeout(ec);
                                self->DisarmDeadline();
                                if (!ec) {
                                    self->bodyLeft_ -= n;
                                    self->bodyReceived_ += n;
                                }
                                handler(ec, n);
                            });
}

void Connection::ReadBody() {
    phase_ = Phase::ReadingBody;
    bodyUsed_ = 0;
    bodyReceived_ = 0;
    bodyWaited_ = {};
    if (RequestBodyDone()) {
        bodyWanted_ = 0;
        Dispatch();
        return;
    }
    if (chunked_) {
        ReadChunked();
        return;
    }
    bodyWanted_ = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, context_.settings.preloadBytes));
    if (body_.size() < bodyWanted_)
        body_.resize(bodyWanted_);
    ReadPreload();
}

bool Connection::OnBodyRead(beast::error_code &ec) {
    if (ec == http::error::need_buffer)
        ec = {};
    if (closed_)
        return false;
    if (ec == http::error::body_limit) {
        SendHostReply(413, false);
        return false;
    }
    if (ec == beast::error::timeout) {
        SendHostReply(408, false);
        return false;
    }
    if (ec) {
        Close();
        return false;
    }
    return true;
}

void Connection::ReadPreload() {
    if (bodyUsed_ >= bodyWanted_) {
        GatherRestOfBody();
        return;
    }
    ReadLengthBody(body_.data() + bodyUsed_, bodyWanted_ - bodyUsed_, [this](beast::error_code ec, std::size_t n) {
        if (!OnBodyRead(ec))
            return;
        bodyUsed_ += n;
        ReadPreload();
    });
}

void Connection::GatherRestOfBody() {
    // Everything the head's read brought along has gone to the preload.
    if (bodyLeft_ == 0 || buffer_.size() > 0) {
        Dispatch();
        return;
    }
    // The socket reads as ready once that many bytes are queued; the kernel
    // widens the receive buffer to hold them.
    const int wanted = static_cast<int>(std::min(bodyLeft_, kGatherAtMost));
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) != 0) {
        Dispatch();
        return;
    }
    const auto start = Clock::now();
    ArmDeadline(start + std::min<Clock::duration>(kGatherTime, BodyWaitLimit()));
    socket_.async_wait(net::socket_base::wait_read, [self = shared_from_this(), start](beast::error_code) {
        self->bodyWaited_ += Clock::now() - start;
        self->DisarmDeadline();
        if (self->closed_)
            return;
        // Reads by the call take what is there, however little.
        const int one = 1;
        ::setsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        // A failed or late wait leaves the body to the call's own reads,
        // which meet the same end and report it.
        self->Dispatch();
    });
}

void Connection::ReadChunked() {
    // A chunked body is read whole (within the body limit) so that the
    // extension is given a body of known length.
    if (RequestBodyDone()) {
        bodyWanted_ = bodyUsed_;
        Dispatch();
        return;
    }
    if (body_.size() - bodyUsed_ < kReadChunk)
        body_.resize(std::max(body_.size() + kChunkedGrowth, body_.size() * 2));
    auto &body = parser_->get().body();
    body.data = body_.data() + bodyUsed_;
    body.size = body_.size() - bodyUsed_;
    SetBodyDeadline();
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->bodyWaited_ += Clock::now() - self->bodyReadStart_;
        self->NoteTimeout(ec);
        self->DisarmDeadline();
        auto &body = self->parser_->get().body();
        const std::size_t got = (self->body_.size() - self->bodyUsed_) - body.size;
        self->bodyUsed_ += got;
        self->bodyReceived_ += got;
        if (self->OnBodyRead(ec))
            self->ReadChunked();
    });
}

// --- the extension -----------------------------------------------------

void Connection::Dispatch() {
    phase_ = Phase::InExtension;
    DisarmDeadline();
    const auto &request = parser_->get();
    const bool chunked = chunked_;

    pathTranslated_.assign(context_.extensionFolder);
    pathTranslated_ += route_.pathInfo;

    CallSetup setup;
    setup.facts.method = request.method_string();
    setup.facts.rawTarget = request.target();
    setup.facts.query = split_.query;
    setup.facts.scriptName = route_.scriptName;
    setup.facts.pathInfo = route_.pathInfo;
    setup.facts.pathTranslated = pathTranslated_;
    setup.facts.version = request.version();
    setup.facts.fields = &request.base();
    setup.facts.remoteAddr = remoteAddr_;
    setup.facts.remotePort = remotePort_;
    setup.facts.localAddr = localAddr_;
    setup.facts.localPort = localPort_;
    if (chunked) {
        const std::size_t preload = std::min(bodyUsed_, context_.settings.preloadBytes);
        setup.facts.contentLength = bodyUsed_;
        setup.totalBytes = bodyUsed_;
        setup.preload = body_.data();
        setup.preloadSize = preload;
        setup.bufferedRest = body_.data() + preload;
        setup.bufferedRestSize = bodyUsed_ - preload;
        setup.connectionBodyBytes = 0;
    } else {
        const std::uint64_t length = parser_->content_length().value_or(0);
        setup.facts.contentLength = length;
        setup.totalBytes = length;
        setup.preload = bodyUsed_ > 0 ? body_.data() : nullptr;
        setup.preloadSize = bodyUsed_;
        setup.connectionBodyBytes = bodyLeft_;
    }
    setup.framing.clientKeepAlive = clientKeepAlive_ && !draining_ && !context_.stopping;
    setup.framing.http10 = http10_;
    setup.framing.headRequest = headRequest_;

    call_.Prepare(setup);
    inFlight_ = shared_from_this();
    lent_ = true;
    lentFd_.Lend(socket_.native_handle());
    if (context_.placement.Inline())
        call_.RunInline();
    else
        context_.serverThreads.Submit(call_);
}

void Connection::CallFinished() {
    // From the thread that ended the call; inFlight_ keeps this alive.
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->OnCallFinished(); });
}

void Connection::OnCallFinished() {
    const auto keepAliveUntilDone = std::move(inFlight_);
    lent_ = false;
    lentFd_.Reclaim();
    const CallOutcome &outcome = call_.Outcome();
    replyStatus_ = outcome.status;
    replyBodyBytes_ = outcome.bodyBytes;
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
    phase_ = Phase::WritingReply;
    if (!outcome.replyStarted) {
        // The extension failed or ended without a reply: the server answers.
        SendHostReply(500, clientKeepAlive_ && !outcome.broken);
        return;
    }
    const bool keepAlive = outcome.AllowsKeepAlive();
    if (!outcome.headPending) {
        AfterReply(keepAlive);
        return;
    }
    const std::string_view head = call_.PendingHead();
    ArmDeadline(context_.settings.bodyTimeout);
    net::async_write(socket_, net::buffer(head.data(), head.size()),
                     [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                         if (self->closed_ || ec) {
                             self->LogRequest();
                             self->Close();
                             return;
                         }
                         self->AfterReply(keepAlive);
                     });
}

beast::error_code Connection::Write(std::string_view head, const void *data, std::size_t size) {
    const std::array<SendPiece, 2> pieces{SendPiece{head.data(), head.size()}, SendPiece{data, size}};
    return SendAll(lentFd_.Fd(), pieces, context_.settings.bodyTimeout);
}

beast::error_code Connection::Read(void *data, std::size_t size, std::size_t &got) {
    got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, bodyLeft_));
    if (want == 0)
        return {};
    if (buffer_.size() > 0) {
        // What the head's read brought along comes first.
        got = net::buffer_copy(net::buffer(data, want), buffer_.data());
        buffer_.consume(got);
    } else {
        const auto start = Clock::now();
        const beast::error_code ec = ReceiveSome(lentFd_.Fd(), data, want, BodyWaitLimit(), got);
        bodyWaited_ += Clock::now() - start;
        if (ec)
            return ec;
    }
    bodyLeft_ -= got;
    bodyReceived_ += got;
    return {};
}

// --- replies and the end of a request ----------------------------------

void Connection::SendHostReply(unsigned status, bool keepAlive, std::string_view location) {
    phase_ = Phase::WritingReply;
    ReplyFraming framing;
    framing.http10 = http10_;
    framing.headRequest = headRequest_ && parser_ && parser_->is_header_done();
    keepAlive = keepAlive && !draining_ && !context_.stopping;
    replyStatus_ = status;
    replyBodyBytes_ = ComposeHostReply(status, framing, keepAlive, location, reply_);
    ArmDeadline(context_.settings.bodyTimeout);
    net::async_write(socket_, net::buffer(reply_),
                     [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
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
    if (!keepAlive || draining_ || context_.stopping) {
        GracefulClose();
        return;
    }
    if (!RequestBodyDone()) {
        if (chunked_ || bodyLeft_ > kSkipBodyLimit) {
            GracefulClose();
            return;
        }
        phase_ = Phase::ReadingBody;
        SkipBody();
        return;
    }
    WaitForNextRequest();
}

void Connection::SkipBody() {
    if (RequestBodyDone()) {
        WaitForNextRequest();
        return;
    }
    if (body_.size() < kChunkedGrowth)
        body_.resize(kChunkedGrowth);
    ReadLengthBody(body_.data(), body_.size(), [this](beast::error_code ec, std::size_t) {
        if (closed_)
            return;
        if (ec) {
            Close();
            return;
        }
        SkipBody();
    });
}

void Connection::WaitForNextRequest() {
    if (draining_ || context_.stopping) {
        GracefulClose();
        return;
    }
    phase_ = Phase::WaitingForRequest;
    if (buffer_.size() > 0) {
        // A pipelined request is already here.
        ArmDeadline(context_.settings.headTimeout);
        ReadHead();
        return;
    }
    ArmDeadline(context_.settings.idleTimeout);
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (self->closed_)
                                    return;
                                if (ec || bytes == 0) {
                                    self->Close();
                                    return;
                                }
                                self->buffer_.commit(bytes);
                                // The head deadline runs from its first byte.
                                self->ArmDeadline(self->context_.settings.headTimeout);
                                self->ReadHead();
                            });
}

void Connection::GracefulClose() {
    // Send the end, then read what the client still sends for a while, so
    // that unread request bytes do not turn the close into a reset that
    // could destroy the reply before the client has read it.
    phase_ = Phase::Closing;
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    lingered_ = 0;
    buffer_.clear();
    ArmDeadline(context_.stopping ? Clock::duration(kLingerWhenStopping) : Clock::duration(kLinger));
    Linger();
}

void Connection::Linger() {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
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
    phase_ = Phase::Closing;
    ++deadlineGeneration_;
    deadlineAt_.reset();
    deadlineWaiting_ = false;
    deadline_.cancel();
    beast::error_code ec;
    // Shutting down also wakes a call waiting on the socket; a lent
    // descriptor is closed only once the call has ended, so that its number
    // cannot be reused under the call.
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    if (!lent_)
        socket_.close(ec);
}

void Connection::LogRequest() {
    if (!context_.accessLog.Enabled() || replyStatus_ == 0)
        return;
    AccessLogEntry entry;
    entry.remoteAddr = remoteAddr_;
    entry.when = requestTime_;
    entry.status = replyStatus_;
    entry.bodyBytes = replyBodyBytes_;
    if (parser_ && parser_->is_header_done()) {
        const auto &request = parser_->get();
        entry.method = request.method_string();
        entry.target = request.target();
        entry.version = request.version();
        entry.referer = request[http::field::referer];
        entry.userAgent = request[http::field::user_agent];
    }
    context_.accessLog.Write(entry);
    replyStatus_ = 0;
}

} // namespace ostrel::host
