#pragma once
// One HTTP/2 client connection, once opened (ConnectionOpener): the socket,
// TLS or plain, under its session (Http2Session), which holds the streams.
// It reads whatever comes, at every moment, and writes what the session
// has to send, one write at a time under the send timeout. Its deadlines
// besides the streams' own: the client's preface within the head deadline
// from the accept, and the idle timeout while no stream is open, after
// which it says GOAWAY. Drain and stop say GOAWAY too and let the streams
// open finish; eviction at the connection limit closes it unless a stream
// is inside the extension or being answered.
//
// Everything here runs on the connection's network thread but Wake (from a
// call's thread, through CallNews) and ForceClose. Calls never touch the
// socket: their replies are held by their streams and sent from here. So
// the socket may close under calls that still run; the connection stays
// alive (inFlight_) until the last of them has ended.

#include "http2/call_news.h"
#include "http2/session.h"
#include "listen/connection_opener.h"
#include "listen/host_context.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::host {

class Http2Connection final : public std::enable_shared_from_this<Http2Connection>,
                              public RegisteredConnection,
                              private Http2Session::Owner {
public:
    Http2Connection(OpenedConnection opened, HostContext &context);
    ~Http2Connection();

    // Call once, right after construction through make_shared: takes the
    // registry's slot and reads the client's preface.
    void Start(std::chrono::steady_clock::time_point headDeadline);

    // RegisteredConnection.
    void Drain() override;
    void ForceClose() override;
    void Evict() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class State { Open, Linger, Closed };

    // Http2Session::Owner.
    void RunCall(ExtensionCall &call) override;
    void BytesMoved(std::uint64_t n) override;

    void Read();
    void ReadSome();
    void OnRead(boost::beast::error_code ec, std::size_t bytes);
    // After anything that may have given the session work: send, watch the
    // time, tell the registry, read on; close once the session is over.
    void Advance();
    void Write();
    void OnWritten(boost::beast::error_code ec);
    void OnCallNews();
    void ArmDeadline();
    void Sweep();
    void ToLinger();
    void Linger();
    void Close();

    HostContext &context_;
    boost::asio::ip::tcp::socket socket_;
    ConnectionStream stream_;
    DeadlineTimer deadline_;
    boost::asio::steady_timer sweep_;
    ConnectionEnds ends_;
    ConnectionRegistry::Token token_;
    bool registered_ = false;
    CallNews news_;
    Http2Session session_;

    State state_ = State::Open;
    std::unique_ptr<std::uint8_t[]> readBuffer_; // while streams are open or bytes come
    std::string readAhead_;                      // the opener's bytes, the preface's first
    bool reading_ = false;
    std::string output_;
    bool writing_ = false;
    bool sweeping_ = false;
    ConnectionStage occupied_ = ConnectionStage::Head;
    Clock::time_point headDeadline_;
    Clock::time_point idleSince_;
    std::size_t lingered_ = 0;
    std::shared_ptr<Http2Connection> inFlight_; // while calls run
};

} // namespace ostrel::host
