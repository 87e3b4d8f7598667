#pragma once
// The body of the request in progress on an HTTP/1.1 connection, framed by
// its announced length or as chunks. It is received whole before the call,
// into the exchange's body source, so that a client that sends slowly holds
// a connection and never a thread that calls the extension, within the
// body timeout per wait and the minimum rate over the whole body. Also
// skips what a reply sent before the body left on the wire. Runs on the
// connection's network thread.

#include "config/settings.h"
#include "exchange/body_source.h"
#include "http1/head_reader.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace ostrel::host {

class BodyReader {
public:
    // Told as a body operation goes on and when it has ended: ec is empty,
    // beast::error::timeout, http::error::body_limit, errc::not_enough_memory
    // (no room to hold the body), errc::no_space_on_device (the file refused
    // it), a chunked body's malformation, or the socket's error.
    class Listener {
    public:
        virtual void BodyReadyForCall(boost::beast::error_code ec) = 0;
        virtual void BodySkipped(boost::beast::error_code ec) = 0;
        virtual void BodyBytesArrived(std::uint64_t n) = 0;

    protected:
        ~Listener() = default;
    };

    // head is the connection's read buffer: what a read of the head brought
    // along of the body comes first.
    BodyReader(ConnectionStream &stream, boost::beast::flat_buffer &head, DeadlineTimer &deadline,
               const Settings &settings, BodySource &body, Listener &listener) noexcept;

    // No body (before a head is read, or an idle connection).
    void Clear() noexcept;
    // Once the head is done: the body it announces.
    void Begin(RequestParser &parser);

    bool Done() const;
    bool Chunked() const noexcept { return state_.chunked; }
    std::uint64_t LeftOnWire() const noexcept { return state_.left; }

    // The whole body into the body source, then BodyReadyForCall.
    void ReadBeforeCall(const std::shared_ptr<void> &owner);
    // Reads and drops the rest of a body of known length, then BodySkipped.
    void Skip(const std::shared_ptr<void> &owner);

private:
    // What is kept about one body; reset as a whole.
    struct State {
        bool chunked = false;
        std::uint64_t left = 0;     // of a body with Content-Length, still on the wire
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
    BodyStore &store_;
    Listener &listener_;
    RequestParser *parser_ = nullptr; // the head reader's, while a body is in progress
    State state_;
    int wakeAt_ = 1; // the socket's SO_RCVLOWAT
};

} // namespace ostrel::host
