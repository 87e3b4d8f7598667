/*
 * Takes an accepted socket to one of two ends: everything gathered goes to the starter, or the
 * socket is closed. Start registers the connection and moves to the socket's executor; from there
 * each asynchronous step holds a shared_ptr to the opener and its handler begins the next. done_
 * marks either end, and the read and handshake handlers look at it first, since they may still run
 * after Close. buffer_ passes through the steps, so bytes read too far by one are there for the
 * next.
 */
#include "listen/connection_opener.h"

#include "transport/proxy_header_reader.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <climits>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// As much as the first read of a request head takes.
constexpr std::size_t kFirstRead = 1024;

} // namespace

ConnectionOpener::ConnectionOpener(net::ip::tcp::socket socket, HostContext &context,
                                   std::shared_ptr<const TlsCredentials> tls, bool http2, ProtocolStarter start)
    : context_(context), socket_(std::move(socket)), stream_(socket_), deadline_(socket_), http2_(http2),
      start_(std::move(start)) {
    if (tls)
        stream_.UseTls(std::move(tls));
}

ConnectionOpener::~ConnectionOpener() {
    // After Close the slot is given back only here, once the last handler has let go of the
    // opener. After HandOver registered_ is false and the slot lives on.
    if (registered_)
        context_.registry.Remove(token_);
}

void ConnectionOpener::Start() {
    // weak_from_this is empty until a shared_ptr owns the object, so this cannot move into the
    // constructor.
    token_ = context_.registry.Add(weak_from_this());
    registered_ = true;
    beast::error_code ec;
    bool proxied = false;
    if (const auto remote = socket_.remote_endpoint(ec); !ec) {
        ends_.remoteAddr = remote.address().to_string();
        ends_.remotePort = remote.port();
        proxied = InAnyRange(context_.settings.proxyProtocolFrom, remote.address());
    }
    if (const auto local = socket_.local_endpoint(ec); !ec) {
        ends_.localAddr = local.address().to_string();
        ends_.localPort = local.port();
    }
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
    // 0 leaves the system's own size; the option takes an int, hence the cap.
    if (const std::size_t bytes = context_.settings.sendBufferBytes; bytes > 0)
        socket_.set_option(net::socket_base::send_buffer_size(static_cast<int>(std::min<std::size_t>(bytes, INT_MAX))),
                           ec);
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), proxied] {
        // Shutdown reaches only what the registry holds when it looks; a connection added just
        // after that closes itself here.
        if (self->context_.stopping) {
            self->Close();
            return;
        }
        // A new connection has the head deadline from its first moment,
        // the TLS handshake included.
        self->headDeadline_ = DeadlineTimer::Clock::now() + self->context_.HeadTimeout();
        self->deadline_.Arm(self->headDeadline_, self);
        if (proxied)
            self->ReadProxyHeader();
        else
            self->OpenStream();
    });
}

// A trusted balancer's connection names its client first; one that does
// not is closed.
void ConnectionOpener::ReadProxyHeader() {
    AsyncReadProxyHeader(socket_, buffer_,
                         [self = shared_from_this()](beast::error_code ec, const ProxyHeader &header) {
                             if (self->done_)
                                 return;
                             if (ec || header.status != ProxyHeader::Status::Complete) {
                                 self->Close();
                                 return;
                             }
                             if (header.client) {
                                 self->ends_.remoteAddr = header.client->address;
                                 self->ends_.remotePort = header.client->port;
                             }
                             self->OpenStream();
                         });
}

// Under TLS the handshake comes first, and what was read past a PROXY
// header belongs to it; ALPN then names the protocol.
void ConnectionOpener::OpenStream() {
    if (!stream_.Secure()) {
        ChoosePlain();
        return;
    }
    // The client's first handshake bytes may have come with the PROXY header, so the TLS side gets
    // them before the handshake starts. Clearing the buffer keeps them out of readAhead, which
    // must hold plain bytes only.
    stream_.TakeReadAhead(buffer_.data().data(), buffer_.size());
    buffer_.clear();
    stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
        if (self->done_)
            return;
        // No ALPN answer, or any other than h2, means HTTP/1.1; http2_ plays no part under TLS.
        if (ec)
            self->Close();
        else
            self->HandOver(self->stream_.Alpn() == "h2" ? Protocol::Http2 : Protocol::Http1);
    });
}

void ConnectionOpener::ChoosePlain() {
    const std::string_view got(static_cast<const char *>(buffer_.data().data()), buffer_.size());
    // Only as much as has come is compared. "PRI" matches over n = 3 of 24 bytes, so more is read;
    // "GET" differs and goes to HTTP/1.1 at once; an empty buffer matches with n = 0 and leads to
    // the first read. The bytes stay in the buffer for the protocol to read itself.
    const std::size_t n = std::min(got.size(), kHttp2Preface.size());
    if (!http2_ || got.substr(0, n) != kHttp2Preface.substr(0, n)) {
        HandOver(Protocol::Http1);
        return;
    }
    if (n == kHttp2Preface.size())
        HandOver(Protocol::Http2);
    else
        ReadFirstBytes();
}

// No buffer is taken before the client has sent something; then as much
// as a head's first read, until the bytes tell the protocol.
void ConnectionOpener::ReadFirstBytes() {
    if (buffer_.capacity() == 0) {
        socket_.async_wait(net::socket_base::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (self->done_)
                return;
            if (ec)
                self->Close();
            else
                self->ReadSome();
        });
        return;
    }
    ReadSome();
}

void ConnectionOpener::ReadSome() {
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (self->done_)
                                    return;
                                if (ec) {
                                    self->Close();
                                    return;
                                }
                                self->buffer_.commit(bytes);
                                self->ChoosePlain();
                            });
}

void ConnectionOpener::HandOver(Protocol protocol) {
    done_ = true;
    handedOver_ = true;
    // The timer was built on socket_, so it is stopped before the socket moves away.
    deadline_.Stop();
    OpenedConnection opened(std::move(socket_));
    opened.tls = stream_.ReleaseTls();
    opened.readAhead = std::move(buffer_);
    opened.ends = std::move(ends_);
    opened.protocol = protocol;
    opened.token = token_;
    // Passed on as a point in time, not restarted: with a 10 s limit and 3 s spent on the
    // handshake, 7 s remain for the first head.
    opened.headDeadline = headDeadline_;
    // The protocol's connection takes the registry's slot over.
    registered_ = false;
    start_(std::move(opened));
}

void ConnectionOpener::Drain() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void ConnectionOpener::ForceClose() {
    Drain();
}

void ConnectionOpener::Evict() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        // Once handed over, the slot is the protocol's (Rebind ended the eviction).
        if (self->handedOver_)
            return;
        // A connection that had already closed for another reason reports false, so it is not
        // counted as evicted. The token is still valid: self keeps the destructor, and so Remove,
        // from running.
        const bool close = !self->done_;
        self->Close();
        self->context_.registry.EvictionEnded(self->token_, close, ConnectionStage::Head);
    });
}

void ConnectionOpener::Close() {
    if (done_)
        return;
    done_ = true;
    deadline_.Stop();
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    // Closing cancels what is pending; those handlers then run with an error and stop at done_.
    socket_.close(ec);
}

} // namespace ostrel::host
