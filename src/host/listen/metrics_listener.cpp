/*
 * Serves health and metrics over plain HTTP on the control thread. The accept loop wraps each
 * socket in a session, which joins the shared list and then goes round reading a request, building
 * the reply and writing it, until the client or an error ends it. The list holds weak pointers: a
 * session lives by the callback of its pending read or write, and takes itself off the list when
 * closed or destroyed. With everything on one thread, the list needs no lock. A session must join
 * before it reads.
 */
#include "listen/metrics_listener.h"

#include "listen/listening_socket.h"
#include "ops/metrics_text.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Set when a read begins and not renewed for the reply: a request that comes after 20 s leaves 10
// s to write the answer.
constexpr auto kSessionTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeadLimit = 8192;

class MetricsSession;

} // namespace

// The open sessions, the one that has waited longest for its next request
// first. Control thread only.
class MetricsSessions {
public:
    struct Entry {
        std::weak_ptr<MetricsSession> session;
        bool waiting = false; // for a request, not writing a reply
    };
    using Place = std::list<Entry>::iterator;

    std::optional<Place> Add(const std::shared_ptr<MetricsSession> &session);
    // Once the session begins to wait for its next request, or ends writing.
    void Waiting(Place place, bool waiting) {
        // A session that begins to wait goes to the end, so the first waiting entry has waited
        // longest. Splicing keeps the iterator that the session holds valid.
        place->waiting = waiting;
        if (waiting)
            entries_.splice(entries_.end(), entries_, place);
    }
    void Remove(Place place) { entries_.erase(place); }

private:
    std::list<Entry> entries_;
};

namespace {

// One scraper's connection: requests one at a time, kept alive as it asks.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(tcp::socket socket, const HostContext &context, std::shared_ptr<MetricsSessions> sessions)
        : stream_(std::move(socket)), context_(context), sessions_(std::move(sessions)) {}
    ~MetricsSession() { Forget(); }
    MetricsSession(const MetricsSession &) = delete;
    MetricsSession &operator=(const MetricsSession &) = delete;

    // False when there is no room even after closing an idle session.
    bool Join() {
        place_ = sessions_->Add(shared_from_this());
        return place_.has_value();
    }

    void Read() {
        sessions_->Waiting(*place_, true);
        // A parser takes a single message, so each request gets a new one; buffer_ stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        // A request with a body ends the read with an error, and the connection is shut down
        // without a reply.
        parser_->body_limit(0);
        stream_.expires_after(kSessionTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    // Makes room for a newer session: its pending read ends at once.
    void Close() {
        // Off the list first, so that the caller finds the slot free on return; the callback of
        // the pending read still owns the session and runs later.
        Forget();
        beast::error_code ec;
        stream_.socket().close(ec);
    }

private:
    void Forget() {
        // The place is emptied as it is used, so Close followed by the destructor removes the
        // entry once; erasing it twice would be undefined behaviour.
        if (place_)
            sessions_->Remove(*std::exchange(place_, std::nullopt));
    }

    void OnRead(beast::error_code ec) {
        // place_ is checked too because a read may have succeeded, with its callback queued, just
        // before Close gave the slot away.
        if (ec || !place_) {
            stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        sessions_->Waiting(*place_, false);
        const auto &request = parser_->get();
        Answer(request);
        reply_.version(request.version());
        reply_.keep_alive(request.keep_alive());
        reply_.set(http::field::cache_control, "no-store");
        // Content-Length is set from the full body before HEAD drops it, so HEAD announces the
        // same length as GET.
        reply_.prepare_payload();
        if (request.method() == http::verb::head)
            reply_.body().clear();
        // reply_ is a member because it must outlive the write. Without another Read this callback
        // holds the last reference, and the session ends with it.
        http::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code writeError, std::size_t) {
            if (!writeError && self->reply_.keep_alive() && self->place_)
                self->Read();
            else
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, writeError);
        });
    }

    void Answer(const http::request<http::empty_body> &request) {
        // Clears the fields of the previous reply, such as Allow after a 405, which would
        // otherwise show in this one.
        reply_ = {};
        const auto target = request.target();
        // Without a '?' find gives npos and substr the whole target; "/metrics?x=1" becomes
        // "/metrics".
        const auto path = target.substr(0, target.find('?'));
        // The path is judged before the method: POST to an unknown path gets 404, POST to /metrics
        // gets 405.
        if (path != "/healthz" && path != "/metrics") {
            Plain(http::status::not_found, "not found\n");
        } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Plain(http::status::method_not_allowed, "GET or HEAD only\n");
            reply_.set(http::field::allow, "GET, HEAD");
        } else if (path == "/healthz") {
            if (context_.stopping || context_.draining)
                Plain(http::status::service_unavailable, context_.stopping ? "stopping\n" : "draining\n");
            else
                Plain(http::status::ok, "serving\n");
        } else {
            auto snapshot = context_.metrics.Snapshot();
            snapshot.connectionsOpen = context_.registry.Count();
            snapshot.temporaryDiskBytes = context_.temporaryDisk.Used();
            snapshot.temporaryDiskLimit = context_.temporaryDisk.Limit();
            snapshot.replyWaitsRefused = context_.clientWaits.Refused();
            const EvictionCounts evicted = context_.registry.Evictions();
            snapshot.evictedIdle = evicted.idle;
            snapshot.evictedHead = evicted.head;
            snapshot.evictedBody = evicted.body;
            snapshot.evictedReply = evicted.reply;
            if (const ExtensionSessionCount *sessions = context_.environment.sessionCount)
                snapshot.restSessionsOpen = sessions->Read();
            reply_.result(http::status::ok);
            reply_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            RenderMetrics(snapshot, reply_.body());
        }
    }

    void Plain(http::status status, std::string_view text) {
        reply_.result(status);
        reply_.set(http::field::content_type, "text/plain; charset=utf-8");
        reply_.body() = text;
    }

    beast::tcp_stream stream_;
    const HostContext &context_;
    std::shared_ptr<MetricsSessions> sessions_;
    std::optional<MetricsSessions::Place> place_; // while it counts against the bound
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> reply_;
};

} // namespace

std::optional<MetricsSessions::Place> MetricsSessions::Add(const std::shared_ptr<MetricsSession> &session) {
    if (entries_.size() >= kMaxMetricsConnections) {
        // A session being answered is left to finish; its write has the
        // session timeout.
        const auto idle =
            std::find_if(entries_.begin(), entries_.end(), [](const Entry &entry) { return entry.waiting; });
        if (idle == entries_.end())
            return std::nullopt;
        // Close takes the entry off the list through Forget, so it is not erased here again: 16
        // entries become 15, and the insert below makes 16.
        if (const auto oldest = idle->session.lock())
            oldest->Close();
        else
            entries_.erase(idle);
    }
    return entries_.insert(entries_.end(), Entry{session, false});
}

MetricsListener::MetricsListener(net::io_context &control, const tcp::endpoint &endpoint, const HostContext &context)
    : context_(context), sessions_(std::make_shared<MetricsSessions>()), acceptor_(control), retry_(control) {
    OpenListeningSocket(acceptor_, endpoint);
}

std::shared_ptr<MetricsListener> MetricsListener::Open(net::io_context &control, const tcp::endpoint &endpoint,
                                                       const HostContext &context) {
    try {
        auto listener = std::make_shared<MetricsListener>(control, endpoint, context);
        // Start needs shared_from_this, which works only once a shared_ptr owns the listener, so
        // the constructor cannot call it.
        listener->Start();
        return listener;
    } catch (const boost::system::system_error &error) {
        throw std::runtime_error("cannot listen for metrics on " +
                                 FormatAuthority(endpoint.address().to_string(), endpoint.port()) + ": " +
                                 error.code().message());
    }
}

std::string MetricsListener::ReadyLine() const {
    const auto bound = LocalEndpoint();
    return "metrics on http://" + FormatAuthority(bound.address().to_string(), bound.port()) + "/metrics\n";
}

tcp::endpoint MetricsListener::LocalEndpoint() const {
    return acceptor_.local_endpoint();
}

void MetricsListener::Start() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void MetricsListener::Stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor_.close(ec);
        self->retry_.cancel();
    });
}

void MetricsListener::Accept() {
    acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        // Stop closes the acceptor. An accept that had completed before the close still arrives
        // without an error, and is_open ends the loop for it.
        if (ec == net::error::operation_aborted || !self->acceptor_.is_open())
            return;
        if (ec) {
            // Out of descriptors or similar: wait a moment instead of spinning.
            self->retry_.expires_after(std::chrono::milliseconds(50));
            self->retry_.async_wait([self](boost::system::error_code waitError) {
                if (!waitError)
                    self->Accept();
            });
            return;
        }
        const auto session = std::make_shared<MetricsSession>(std::move(socket), self->context_, self->sessions_);
        // When every slot is busy with a reply the session is dropped here, and its socket closes
        // with it.
        if (session->Join())
            session->Read();
        self->Accept();
    });
}

} // namespace ostrel::host
