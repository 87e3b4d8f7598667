#pragma once
// One client connection and the requests on it, one at a time: read the
// head under a total deadline, check and route it, read the body as far as
// the call needs it, call the extension (on this thread or a server
// thread), write the reply, then wait for the next request or linger and
// close. Everything here runs on the connection's network thread, except
// CallTransport: for the length of a call the socket and the request body
// are lent to the call, whose thread reads and writes the descriptor
// itself; the network thread starts no operation on the socket meanwhile
// but a wait for readability, and closes it only after the call has ended.
// A call whose reply went out whole finishes quietly: its thread logs the
// request and does not wake the network thread, whose wait takes the
// connection up with the client's next bytes. On a plain connection that
// wait is a read of them, so that the next head costs no further system
// call; under TLS it only waits, since the call's thread drives the session.

#include "exchange/extension_call.h"
#include "exchange/held_reply.h"
#include "http1/request_body.h"
#include "http1/request_state.h"
#include "http1/upload_watch.h"
#include "listen/host_context.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"
#include "transport/lent_descriptor.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ostrel::host {

class Connection final : public std::enable_shared_from_this<Connection>,
                         public RegisteredConnection,
                         private CallTransport,
                         private BodyListener {
public:
    // With tls, the connection speaks TLS with that certificate.
    Connection(boost::asio::ip::tcp::socket socket, HostContext &context,
               std::shared_ptr<const TlsCredentials> tls = nullptr);
    ~Connection();

    // Call once, right after construction through make_shared.
    void Start();

    // RegisteredConnection.
    void Drain() override;
    void ForceClose() override;
    void Evict() override;

private:
    void ReadProxyHeader();
    void OpenStream();
    // The head.
    void ReadHead();
    void ReadHeadMore();
    void ReadHeadBytes();
    void OnHeadRead(boost::beast::error_code ec, std::size_t bytes);
    void ParseHead();
    void RejectHead(boost::beast::error_code ec);
    void OnHead();
    // The call.
    void Dispatch();
    void OnCallFinished();
    // A call whose reply went out whole ends without waking this thread:
    // the client's next bytes, or the sweep, take it up here.
    void WatchDuringCall(); // before the call
    void StartWatch();      // after it has been handed on
    void OnWatchRead(boost::beast::error_code ec, std::size_t bytes);
    void OnWatchEnded(boost::beast::error_code ec);
    bool FinishQuietly(); // on the call's thread
    bool TakeQuietFinish();
    // The call has ended: the socket is the connection's again. Returns what
    // kept the connection alive for the call.
    std::shared_ptr<Connection> EndLending();
    // The reply and what follows it.
    void SendHostReply(unsigned status, bool keepAlive, std::string_view location = {});
    void AfterReply(bool keepAlive);
    // What the client had not taken when the call ended, piece by piece.
    void SendHeld(bool keepAlive);
    void WaitForNextRequest(std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now());
    void OnIdleReadable(boost::beast::error_code ec);
    void GracefulClose();
    void Linger();
    void Close();
    void LogRequest();
    void EndRequestMetrics();
    bool KeepsAlive(bool keepAlive) const { return keepAlive && !draining_ && !context_.stopping; }
    void Enter(ConnectionStage stage);
    bool Crowded() const; // above the high-water mark of the connection limit
    std::chrono::milliseconds HeadTimeout() const;
    std::chrono::milliseconds IdleTimeout() const;

    // BodyListener.
    void BodyReadyForCall(boost::beast::error_code ec) override;
    void BodySkipped(boost::beast::error_code ec) override;
    void BodyBytesArrived(std::uint64_t n) override;

    // CallTransport, from the call's thread.
    boost::system::error_code Write(std::string_view head, const void *data, std::size_t size) override;
    boost::system::error_code Read(void *data, std::size_t size, std::size_t &got) override;
    // What the socket does not take now is held, within limits.
    boost::system::error_code SendOrHold(std::span<const SendPiece> pieces);
    // On the call's thread: what the socket takes now of what is held, or
    // with waitForAll every byte of it.
    boost::system::error_code SendHeldFromCall(int fd, bool waitForAll);
    void CallFinished() override;

    HostContext &context_;
    boost::asio::ip::tcp::socket socket_;
    ConnectionStream stream_; // all I/O but shutting down and closing
    DeadlineTimer deadline_;
    boost::beast::flat_buffer buffer_; // bytes read ahead of the parser
    // What the watch reads into, apart from buffer_, which a linger may use
    // meanwhile; its bytes move to buffer_ when it ends.
    boost::beast::flat_buffer watchBuffer_;
    std::optional<RequestParser> parser_;
    RequestState request_;
    RequestBody body_;
    HeldReply held_;                      // reply bytes the client has yet to take, while a call writes
    std::unique_ptr<ExtensionCall> call_; // from the first call until the connection is idle
    ConnectionRegistry::Token token_;
    bool registered_ = false;
    std::shared_ptr<Connection> inFlight_; // keeps this alive while the extension holds the request

    std::string remoteAddr_;
    std::string localAddr_;
    std::uint16_t remotePort_ = 0;
    std::uint16_t localPort_ = 0;

    ConnectionStage stage_ = ConnectionStage::Head;
    bool readable_ = false; // the idle wait saw bytes: read them without waiting again
    bool draining_ = false;
    bool closed_ = false;
    bool lent_ = false; // a call may be using the descriptor
    // The watch over the socket while a call runs: kWatching from Dispatch;
    // the call's thread moves it to kFinishedQuietly, or the wait to kWatchEnded.
    enum WatchState : int { kNoWatch, kWatching, kWatchEnded, kFinishedQuietly };
    std::atomic<int> watch_{kNoWatch};
    bool watchPending_ = false;                        // its wait has not ended yet
    bool idleOnWatch_ = false;                         // the idle connection waits through it
    bool readableAfterCall_ = false;                   // it ended with bytes to read, none read yet
    bool loggedByCall_ = false;                        // the call's thread logged the request
    bool clientEnded_ = false;                         // the watch read the client's end
    std::chrono::steady_clock::time_point quietSince_; // when the call finished quietly
    LentDescriptor lentFd_;
    std::string reply_;
    std::size_t lingered_ = 0;
    RequestMeter meter_;
    UploadWatch upload_;
};

} // namespace ostrel::host
