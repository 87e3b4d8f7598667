#pragma once
// One client connection and the requests on it, one at a time:
// read the head under a total deadline, check it, route it, preload the
// body, call the extension (on this thread or a server thread), write the
// reply, then wait for the next request or close. Everything here runs on
// the connection's network thread, except CallTransport: for the length of
// a call the socket and the request body's state are lent to the call,
// whose thread reads and writes the descriptor itself; the network thread
// starts no operation on the socket meanwhile and closes it only after the
// call has ended.

#include "extension_call.h"
#include "host_context.h"
#include "lent_descriptor.h"
#include "request_target.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::host {

class Connection final : public std::enable_shared_from_this<Connection>, private CallTransport {
public:
    Connection(boost::asio::ip::tcp::socket socket, HostContext &context);
    ~Connection();

    // Call once, right after construction through make_shared.
    void Start();
    // Shutdown: close now when no request is in progress, else after its reply.
    void Drain();
    // Shutdown past its deadline: close whatever the state. Any thread.
    void ForceClose();

private:
    enum class Phase { WaitingForRequest, ReadingHead, ReadingBody, InExtension, WritingReply, Closing };
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    void ReadHead();
    void ReadHeadMore();
    void OnHeadRead(boost::beast::error_code ec, std::size_t bytes);
    void ParseHead();
    void RejectHead(boost::beast::error_code ec);
    void OnHead();
    void ReadBody();
    void ReadPreload();
    void GatherRestOfBody();
    void ReadChunked();
    bool OnBodyRead(boost::beast::error_code &ec); // false: the connection is done
    void Dispatch();
    void OnCallFinished();
    void SendHostReply(unsigned status, bool keepAlive, std::string_view location = {});
    void AfterReply(bool keepAlive);
    void SkipBody();
    void WaitForNextRequest();
    void GracefulClose();
    void Linger();
    void Close();
    void LogRequest();
    void SetBodyDeadline();
    std::chrono::milliseconds BodyWaitLimit() const;
    // One deadline for whatever operation is in progress; when it passes the
    // operation is cancelled and completes with beast::error::timeout.
    void ArmDeadline(std::chrono::steady_clock::time_point at);
    void ArmDeadline(std::chrono::steady_clock::duration within) {
        ArmDeadline(std::chrono::steady_clock::now() + within);
    }
    void DisarmDeadline();
    void WaitForDeadline(std::chrono::steady_clock::time_point at);
    void NoteTimeout(boost::beast::error_code &ec) const;
    bool RequestBodyDone() const;
    template <class Handler>
    void ReadLengthBody(void *data, std::size_t size, Handler &&handler);

    // CallTransport, from the call's thread.
    boost::system::error_code Write(std::string_view head, const void *data, std::size_t size) override;
    boost::system::error_code Read(void *data, std::size_t size, std::size_t &got) override;
    void CallFinished() override;

    HostContext &context_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    unsigned deadlineGeneration_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadlineAt_; // none while disarmed
    bool deadlineWaiting_ = false;
    bool timedOut_ = false;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    ExtensionCall call_;
    ConnectionRegistry::Token token_;
    std::shared_ptr<Connection> inFlight_; // keeps this alive while the extension holds the request

    std::string remoteAddr_;
    std::string localAddr_;
    std::uint16_t remotePort_ = 0;
    std::uint16_t localPort_ = 0;

    Phase phase_ = Phase::WaitingForRequest;
    bool draining_ = false;
    bool closed_ = false;
    bool lent_ = false; // a call may be using the descriptor
    LentDescriptor lentFd_;

    // The request in progress.
    bool headBytesSeen_ = false;
    bool headRequest_ = false;
    bool clientKeepAlive_ = false;
    bool http10_ = false;
    bool chunked_ = false;
    std::uint64_t bodyLeft_ = 0; // of a body with Content-Length, still on the wire
    std::time_t requestTime_ = 0;
    SplitTarget split_;
    Route route_;
    std::string decodedPath_;
    std::string pathTranslated_;
    std::vector<unsigned char> body_; // preload, or a whole chunked body
    std::size_t bodyUsed_ = 0;
    std::size_t bodyWanted_ = 0;
    std::uint64_t bodyReceived_ = 0;
    std::chrono::steady_clock::duration bodyWaited_{};
    std::chrono::steady_clock::time_point bodyReadStart_;
    unsigned replyStatus_ = 0;
    std::uint64_t replyBodyBytes_ = 0;
    std::string reply_;
    std::size_t lingered_ = 0;
    bool registered_ = false;
};

} // namespace ostrel::host
