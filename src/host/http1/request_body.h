#pragma once
// The body of the request in progress on a connection. It is received
// whole before the call (a chunked one as well as one of announced length),
// into a BodyStore, so that a client that sends slowly holds a connection
// and never a thread that calls the extension; the call's reads are then
// served from the store. Also skips what a reply sent before the body left
// on the wire. Runs on the connection's network thread, except ReadForCall,
// which the call's thread uses while the connection waits for the call.

#include "config/settings.h"
#include "exchange/body_store.h"
#include "exchange/extension_call.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace ostrel::host {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Told as a body operation goes on and when it has ended: ec is empty,
// beast::error::timeout, http::error::body_limit, errc::not_enough_memory
// (no room to hold the body), or the socket's error.
class BodyListener {
public:
    virtual void BodyReadyForCall(boost::beast::error_code ec) = 0;
    virtual void BodySkipped(boost::beast::error_code ec) = 0;
    virtual void BodyBytesArrived(std::uint64_t n) = 0;

protected:
    ~BodyListener() = default;
};

class RequestBody {
public:
    // head is the connection's read buffer: what a read of the head brought
    // along of the body comes first.
    RequestBody(ConnectionStream &stream, boost::beast::flat_buffer &head, DeadlineTimer &deadline,
                const Settings &settings, BodyMemory &memory, BodyListener &listener);

    // Before a head is read: no body.
    void Clear();
    // No memory or file kept (an idle connection).
    void Release();
    // Once the head is done: the body it announces.
    void Begin(RequestParser &parser);

    bool Done() const;
    bool Chunked() const noexcept { return state_.chunked; }
    std::uint64_t LeftOnWire() const noexcept { return state_.left; }
    std::uint64_t Received() const noexcept { return state_.received; }

    // The whole body, then BodyReadyForCall.
    void ReadBeforeCall(const std::shared_ptr<void> &owner);
    // The body part of the call's setup.
    void DescribeForCall(CallSetup &setup);
    // From the call's thread: the body after the preload, from the store.
    boost::beast::error_code ReadForCall(void *data, std::size_t size, std::size_t &got);
    // Reads and drops the rest of a body of known length, then BodySkipped.
    void Skip(const std::shared_ptr<void> &owner);

private:
    // What is kept about one body; reset as a whole.
    struct State {
        bool chunked = false;
        std::uint64_t left = 0;     // of a body with Content-Length, still on the wire
        std::uint64_t readPos = 0;  // where the call's next read starts
        std::uint64_t received = 0; // from the wire, for the minimum rate
        std::size_t lastRead = 0;   // by the last read from the socket
        std::chrono::steady_clock::duration waited{};
        std::chrono::steady_clock::time_point readStart;
    };

    void ReadLength(const std::shared_ptr<void> &owner, bool keep);
    void ReadChunked(const std::shared_ptr<void> &owner);
    void Ended(bool keep, boost::beast::error_code ec);
    // n bytes of a body of known length have arrived; false once ended for them.
    bool Took(std::size_t n, bool keep);
    void WakeAt(std::size_t bytes);
    std::chrono::milliseconds WaitLimit() const;
    void SetDeadline(const std::shared_ptr<void> &owner);
    void EndWait(boost::beast::error_code &ec);

    ConnectionStream &stream_;
    boost::beast::flat_buffer &head_;
    DeadlineTimer &deadline_;
    const Settings &settings_;
    BodyListener &listener_;
    RequestParser *parser_ = nullptr; // the connection's, while a body is in progress
    BodyStore store_;
    State state_;
    int wakeAt_ = 1; // the socket's SO_RCVLOWAT
};

} // namespace ostrel::host
