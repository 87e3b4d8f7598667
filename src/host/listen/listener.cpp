/*
 * Runs one accept loop per listener as a chain of callbacks: an accepted socket goes to the
 * starter and the loop begins again. Without room, the loop waits until a client knocks, tries to
 * evict, and failing that pauses until a connection closes or 50 ms pass. Start, Stop and
 * ConnectionClosed hand their work to the acceptor's executor, so the two flags need no lock. One
 * step of the loop is pending at a time, and its callback keeps the listener alive.
 */
#include "listen/listener.h"

#include "listen/listening_socket.h"
#include "listen/make_room.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

Listener::Listener(NetworkThreads &network, const tcp::endpoint &endpoint, HostContext &context,
                   ConnectionStarter start, const TlsContext *tls)
    : network_(network), context_(context), start_(std::move(start)), tls_(tls), acceptor_(network.Control()),
      retry_(network.Control()) {
    OpenListeningSocket(acceptor_, endpoint);
}

tcp::endpoint Listener::LocalEndpoint() const {
    return acceptor_.local_endpoint();
}

void Listener::Start() {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void Listener::Stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        boost::system::error_code ec;
        self->acceptor_.close(ec);
        self->retry_.cancel();
    });
}

void Listener::ConnectionClosed() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        // Only a paused loop is taken up again; otherwise a step is already pending, and a second
        // Accept would run two loops at once.
        if (self->paused_ && !self->stopped_) {
            self->paused_ = false;
            self->Accept();
        }
    });
}

void Listener::Accept() {
    if (stopped_)
        return;
    if (HasRoom(context_.registry, context_.settings.maxConnections)) {
        acceptor_.async_accept(network_.Next(), beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
        return;
    }
    // Full: room is made only for a connection that is there.
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->stopped_ || ec)
            return;
        // With a limit of 1024 the batch is 4: true while fewer than 1028 are open and either
        // fewer than 1024 are staying or at least one could be evicted.
        if (MakeRoom(self->context_.registry, self->context_.settings.maxConnections)) {
            self->acceptor_.async_accept(self->network_.Next(), beast::bind_front_handler(&Listener::OnAccept, self));
            return;
        }
        // Every slot holds a request being served: the kernel's backlog
        // holds new connections until one ends or, its request done, may be
        // evicted, which a connection does not announce: look again soon.
        self->paused_ = true;
        self->retry_.expires_after(std::chrono::milliseconds(50));
        self->retry_.async_wait([self](boost::system::error_code waitError) {
            // ConnectionClosed may have taken the loop up first; paused_ is then false and the
            // timer does nothing.
            if (!waitError && self->paused_) {
                self->paused_ = false;
                self->Accept();
            }
        });
    });
}

void Listener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
    if (stopped_)
        return;
    if (ec) {
        // Out of descriptors or similar: wait a moment instead of spinning.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](boost::system::error_code waitError) {
            if (!waitError)
                self->Accept();
        });
        return;
    }
    context_.metrics.ConnectionAccepted();
    start_(std::move(socket), tls_ ? tls_->Current() : nullptr);
    Accept();
}

} // namespace ostrel::host
