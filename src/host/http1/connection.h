#pragma once
// One HTTP/1.1 client connection, once opened (ConnectionOpener), and its
// requests, one at a time, through explicit stages, each entered by one
// transition (To...) and left from its handlers:
//   Head     reading and checking a request head (HeadReader)
//   Body     receiving the body whole before the call (BodyReader)
//   Call     the socket lent to the extension call (SocketLoan), watched
//   Reply    writing the server's own reply, or a head the call left
//   Held     sending what the client had not taken when the call ended
//            (evictable at the connection limit, as a slow body is)
//   Skip     reading past a body the reply left unread, to keep the connection
//   Idle     keep-alive, waiting for the next request
//   Linger   sending side shut, reading what the client still sends
//   Closed
// Each request is one Exchange, which the call, the access log and the
// metrics see. Everything here runs on the connection's network thread; what
// the call's thread touches is the SocketLoan's, which states the rules.

#include "exchange/exchange.h"
#include "exchange/extension_call.h"
#include "http1/body_reader.h"
#include "http1/head_reader.h"
#include "http1/socket_loan.h"
#include "listen/connection_opener.h"
#include "listen/host_context.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace ostrel::host {

class Http1Connection final : public std::enable_shared_from_this<Http1Connection>,
                              public RegisteredConnection,
                              private HeadReader::Listener,
                              private BodyReader::Listener,
                              private SocketLoan::Owner {
public:
    Http1Connection(OpenedConnection opened, HostContext &context);
    ~Http1Connection();

    // Call once, right after construction through make_shared: takes the
    // registry's slot and reads the first request.
    void Start(std::chrono::steady_clock::time_point headDeadline);

    // RegisteredConnection.
    void Drain() override;
    void ForceClose() override;
    void Evict() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Stage { Head, Body, Call, Reply, Held, Skip, Idle, Linger, Closed };
    // What the registry sees of a stage, for draining and eviction.
    static ConnectionStage Occupied(Stage stage) noexcept;
    void Enter(Stage stage);

    // Head. readable: the socket has shown bytes already.
    void ToHead(bool readable);
    void HeadRead(unsigned status) override;
    void HeadMissing(bool timedOut) override;
    // Body.
    void ToBody();
    void BodyReadyForCall(boost::beast::error_code ec) override;
    void BodyBytesArrived(std::uint64_t n) override;
    // Call. cutShort: the body ended before its client sent all of it.
    void ToCall(bool cutShort);
    void StartWatch();
    void OnWatchRead(boost::beast::error_code ec, std::size_t bytes);
    void OnWatchEnded(boost::beast::error_code ec);
    void CallReturned() override; // on the call's thread
    void OnCallReturned();
    bool TakeQuietFinish();
    // Reply and Held. The server's own reply; what the call left; then what follows.
    void ToHostReply(unsigned status, bool keepAlive, std::string_view location = {});
    void SendPending(bool keepAlive);
    void SendHeld(bool keepAlive);
    // Writes bytes under the send deadline (counted as reply bytes when
    // countBytes), then calls next(bytes sent); a failure, or a close
    // meanwhile, ends the exchange and the connection.
    template <class Next>
    void Write(boost::asio::const_buffer bytes, bool countBytes, Next next);
    // The same, waiting at most `within` for the client.
    template <class Next>
    void Write(boost::asio::const_buffer bytes, bool countBytes, std::chrono::milliseconds within, Next next);
    void AfterReply(bool keepAlive);
    // Skip.
    void ToSkip();
    void BodySkipped(boost::beast::error_code ec) override;
    // Idle: the next request is already here (pipelined, or read by the
    // watch), or the connection waits for it.
    void NextRequest(Clock::time_point idleSince = Clock::now());
    void ToIdle(Clock::time_point idleSince);
    void OnIdleReadable(boost::beast::error_code ec);
    // Linger and Closed.
    void ToLinger();
    void Linger();
    void Close();

    bool KeepsAlive(bool keepAlive) const { return keepAlive && !draining_ && !context_.stopping; }

    HostContext &context_;
    boost::asio::ip::tcp::socket socket_;
    ConnectionStream stream_; // all I/O but shutting down and closing
    DeadlineTimer deadline_;
    boost::beast::flat_buffer buffer_; // bytes read ahead of the parser
    Exchange exchange_;
    HeadReader head_;
    BodyReader body_;
    SocketLoan loan_;
    std::unique_ptr<ExtensionCall> call_; // from the first call until the connection is idle
    ConnectionRegistry::Token token_;
    bool registered_ = false;

    Stage stage_ = Stage::Head;
    bool draining_ = false; // no request after this one
    // The watch over the socket during a call: its read or wait may outlast
    // the call, into the Idle or Linger stage.
    struct Watch {
        bool pending = false;     // its operation has not ended yet
        bool readable = false;    // it ended with bytes to read, none read
        bool clientEnded = false; // a read met the client's end
    } watch_;
    // What the watch reads into, apart from buffer_, which a linger may use
    // meanwhile; its bytes move to buffer_ when it ends.
    boost::beast::flat_buffer watchBuffer_;
    std::shared_ptr<Http1Connection> inFlight_; // keeps this alive while the extension holds the request
    ConnectionEnds ends_;
    std::string reply_; // the server's own reply, or a head the call left
    std::size_t lingered_ = 0;
};

} // namespace ostrel::host
