/*
 * Runs one connection as a loop around Advance. While it is open, bytes read, a finished write,
 * news from calls, a sweep or a drain first give the session its work; Advance then sends, checks
 * for the end, arms the deadline and reads on. The state only moves forward, from Open through
 * Linger to Closed or straight to Closed, and late handlers check it before they act. reading_ and
 * writing_ allow one read and one write at a time, and the asynchronous handlers hold a reference
 * that keeps the object alive until they have run.
 */
#include "http2/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kReadChunk = 16384;
// Frames gathered for one write.
constexpr std::size_t kWriteBatch = 65536;
// Has to be passed, not just reached: 64 full reads of 16384 bytes make exactly 1048576 and linger
// on, one byte more closes.
constexpr std::size_t kLingerLimit = 1 << 20;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kLingerWhenStopping = std::chrono::milliseconds(300);
// How often the streams' own deadlines are looked at while any is open: a
// fraction of the shortest, within bounds.
constexpr std::chrono::milliseconds kSweepAtLeast{10};
constexpr std::chrono::milliseconds kSweepAtMost{1000};

} // namespace

// The session is built on ends_, stream_ and news_, and the stream and timers on socket_, so the
// class must declare them in that order. weak_from_this is still empty here, which is why the
// registry hears of the connection only in Start.
Http2Connection::Http2Connection(OpenedConnection opened, HostContext &context)
    : context_(context), socket_(std::move(opened.socket)), stream_(socket_, std::move(opened.tls)), deadline_(socket_),
      sweep_(socket_.get_executor()), ends_(std::move(opened.ends)), token_(opened.token), news_([this] {
          // From a call's thread: inFlight_ keeps this alive meanwhile.
          net::post(socket_.get_executor(), [self = shared_from_this()] { self->OnCallNews(); });
      }),
      session_(Http2Session::Shared{context.settings, context.exchangeServices, context.environment,
                                    context.extensionFolder, context.metrics, context.draining, context.clientWaits},
               ends_, stream_.Tls(), *this, news_),
      readAhead_(static_cast<const char *>(opened.readAhead.data().data()), opened.readAhead.size()) {}

Http2Connection::~Http2Connection() {
    if (registered_)
        context_.registry.Remove(token_);
}

void Http2Connection::Start(Clock::time_point headDeadline) {
    context_.registry.Rebind(token_, weak_from_this());
    registered_ = true;
    headDeadline_ = headDeadline;
    idleSince_ = Clock::now();
    // These bytes came before anything still in the socket, so the session must have them before
    // the first read.
    if (!readAhead_.empty()) {
        session_.Receive(reinterpret_cast<const std::uint8_t *>(readAhead_.data()), readAhead_.size());
        readAhead_ = std::string();
    }
    Advance();
}

// --- the registry's requests ---------------------------------------------

void Http2Connection::Drain() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->state_ != State::Open)
            return;
        self->session_.GoAway();
        self->Advance();
    });
}

void Http2Connection::ForceClose() {
    // Calls waiting to write fail now, even on a network thread held by one.
    news_.Cancel();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Http2Connection::Evict() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        const ConnectionStage occupied = self->occupied_;
        // A busy or already closed connection is left as it is, but the registry still gets its
        // answer below, with close false.
        const bool close = self->state_ != State::Closed && occupied != ConnectionStage::Busy;
        if (close) {
            // What it can still say before it goes: GOAWAY, if the socket takes it now.
            self->session_.Terminate(NGHTTP2_NO_ERROR);
            // A write under way may have sent part of a frame; more bytes now would land in the
            // middle of it. Whatever SendNow leaves unsent is dropped with the connection.
            if (!self->writing_) {
                std::string last;
                self->session_.Output(last, kWriteBatch);
                const SendPiece piece{last.data(), last.size()};
                std::size_t sent = 0;
                (void)self->stream_.SendNow(self->socket_.native_handle(), std::span(&piece, 1), sent);
            }
            self->Close();
        }
        self->context_.registry.EvictionEnded(self->token_, close, occupied);
    });
}

// --- calls -----------------------------------------------------------------

void Http2Connection::RunCall(ExtensionCall &call) {
    // The connection now refers to itself, so it cannot be destroyed until OnCallNews or Close
    // finds no call running and resets this.
    if (!inFlight_)
        inFlight_ = shared_from_this();
    if (context_.placement.Inline())
        call.RunInline();
    else
        context_.serverThreads.Submit(call);
}

void Http2Connection::BytesMoved(std::uint64_t n) {
    ConnectionRegistry::OccupancyOf(token_).AddBytes(n);
}

// Must do its work in every state: after Close, Advance returns at once, but the last call's news
// still has to release inFlight_.
void Http2Connection::OnCallNews() {
    session_.TakeCallNews();
    Advance();
    // The handler's own reference keeps this alive to its end.
    if (session_.CallsRunning() == 0)
        inFlight_.reset();
}

// --- reading and writing ---------------------------------------------------

void Http2Connection::Advance() {
    if (state_ != State::Open)
        return;
    Write();
    // With a write still out, the end waits: OnWritten calls Advance again, and only then may the
    // sending side be shut.
    if (!writing_ && session_.Over()) {
        ToLinger();
        return;
    }
    const ConnectionStage occupied = session_.Occupied();
    // idleSince_ is set only on the change to Idle, so later passes through here while idle do not
    // push the idle deadline back.
    if (occupied != occupied_) {
        occupied_ = occupied;
        ConnectionRegistry::OccupancyOf(token_).Enter(occupied);
        if (occupied == ConnectionStage::Idle)
            idleSince_ = Clock::now();
    }
    ArmDeadline();
    if (!sweeping_ && !session_.NoStreams())
        Sweep();
    Read();
}

void Http2Connection::Read() {
    if (reading_ || !session_.WantsRead())
        return;
    reading_ = true;
    // Bytes the stream has already buffered would not make the socket readable again, so waiting
    // on the socket with some in hand could stall.
    if (session_.NoStreams() && !stream_.HasBuffered()) {
        // Nothing in progress: no buffer until the client sends again.
        readBuffer_.reset();
        socket_.async_wait(net::socket_base::wait_read, [self = shared_from_this()](beast::error_code ec) {
            // If lingering began during the wait, OnRead with 0 bytes takes over and starts the
            // reads that discard.
            if (ec || self->state_ != State::Open)
                self->OnRead(ec, 0);
            else
                self->ReadSome();
        });
        return;
    }
    ReadSome();
}

void Http2Connection::ReadSome() {
    if (!readBuffer_)
        readBuffer_ = std::make_unique<std::uint8_t[]>(kReadChunk);
    stream_.async_read_some(
        net::buffer(readBuffer_.get(), kReadChunk),
        [self = shared_from_this()](beast::error_code ec, std::size_t bytes) { self->OnRead(ec, bytes); });
}

void Http2Connection::OnRead(beast::error_code ec, std::size_t bytes) {
    reading_ = false;
    switch (state_) {
    case State::Closed:
        return;
    case State::Linger:
        // A read started while Open may end here; its bytes are counted and dropped like the rest.
        lingered_ += bytes;
        if (ec || lingered_ > kLingerLimit)
            Close();
        else
            Linger();
        return;
    case State::Open:
        break;
    }
    deadline_.NoteTimeout(ec);
    if (ec) {
        // Idle past the idle timeout: GOAWAY, then close. Otherwise the
        // client has gone, or has not sent its preface in time.
        if (ec == beast::error::timeout && session_.Started() && session_.NoStreams()) {
            // Not Close, which would lose the GOAWAY: Advance writes it and lingers once the
            // session is over.
            session_.GoAway();
            Advance();
            return;
        }
        Close();
        return;
    }
    session_.Receive(readBuffer_.get(), bytes);
    Advance();
}

void Http2Connection::Write() {
    if (writing_)
        return;
    // async_write reads from output_ until OnWritten, so it may change only while writing_ is
    // false.
    output_.clear();
    session_.Output(output_, kWriteBatch);
    if (output_.empty())
        return;
    writing_ = true;
    deadline_.Arm(context_.settings.sendTimeout, shared_from_this());
    net::async_write(stream_, net::buffer(output_),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
}

void Http2Connection::OnWritten(beast::error_code ec) {
    writing_ = false;
    if (state_ != State::Open)
        return;
    deadline_.NoteTimeout(ec);
    if (ec) {
        Close();
        return;
    }
    deadline_.Disarm();
    Advance();
}

void Http2Connection::ArmDeadline() {
    if (writing_)
        return; // the write's own
    // One timer serves the preface, idleness and writes. Both times here are fixed points, so
    // arming them again on each Advance extends neither. With streams open it is off, and Sweep
    // watches instead.
    if (!session_.Started())
        deadline_.Arm(headDeadline_, shared_from_this());
    else if (session_.NoStreams())
        deadline_.Arm(idleSince_ + context_.IdleTimeout(), shared_from_this());
    else
        deadline_.Disarm();
}

void Http2Connection::Sweep() {
    const Settings &settings = context_.settings;
    const auto shortest = std::min({settings.headTimeout, settings.bodyTimeout, settings.sendTimeout});
    sweeping_ = true;
    // A shortest timeout of 16 s gives 2 s, cut to 1000 ms; very short ones are raised to 10 ms so
    // that the timer does not spin.
    sweep_.expires_after(std::clamp<std::chrono::milliseconds>(shortest / 8, kSweepAtLeast, kSweepAtMost));
    sweep_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // Cleared first, so that the Advance below can start the next sweep if streams remain.
        self->sweeping_ = false;
        if (ec || self->state_ != State::Open)
            return;
        self->session_.Sweep(Clock::now());
        self->Advance();
    });
}

// --- Linger and Closed -----------------------------------------------------

void Http2Connection::ToLinger() {
    // Send the end, then read what the client still sends for a while, so
    // that unread bytes do not turn the close into a reset that could
    // destroy the last replies before the client has read them.
    state_ = State::Linger;
    occupied_ = ConnectionStage::Closing;
    ConnectionRegistry::OccupancyOf(token_).Enter(occupied_);
    beast::error_code ec;
    stream_.ShutdownSend(ec);
    if (ec) {
        Close();
        return;
    }
    lingered_ = 0;
    deadline_.Arm(context_.stopping ? Clock::duration(kLingerWhenStopping) : Clock::duration(kLinger),
                  shared_from_this());
    // A read left over from Open still owns the buffer; when it ends, OnRead sees Linger and
    // carries on from there.
    if (!reading_)
        Linger();
}

void Http2Connection::Linger() {
    if (!readBuffer_)
        readBuffer_ = std::make_unique<std::uint8_t[]>(kReadChunk);
    reading_ = true;
    stream_.async_read_some(
        net::buffer(readBuffer_.get(), kReadChunk),
        [self = shared_from_this()](beast::error_code ec, std::size_t bytes) { self->OnRead(ec, bytes); });
}

void Http2Connection::Close() {
    if (state_ == State::Closed)
        return;
    // Set before anything is cancelled, so that handlers completing with an error find Closed and
    // do nothing more.
    state_ = State::Closed;
    deadline_.Stop();
    sweep_.cancel();
    // The streams end; calls still running end on their own, their writes failing.
    session_.CancelAll();
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Calls still running need the object, so then OnCallNews does this after the last one.
    // Callers hold their own reference, so the reset cannot destroy the object under them.
    if (session_.CallsRunning() == 0)
        inFlight_.reset();
}

} // namespace ostrel::host
