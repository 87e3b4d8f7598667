#pragma once
// The body of the request in progress on a connection: the preload before
// the call, the gathering of the rest into the kernel's buffer, a chunked
// body read whole, the call's own reads of what is left, and skipping what
// the extension left unread. Runs on the connection's network thread,
// except ReadForCall, which the call's thread uses while the socket is lent.

#include "connection_stream.h"
#include "deadline_timer.h"
#include "extension_call.h"
#include "settings.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::host {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Told when a body operation has ended: ec is empty, beast::error::timeout,
// http::error::body_limit, or the socket's error.
class BodyListener {
public:
    virtual void BodyReadyForCall(boost::beast::error_code ec) = 0;
    virtual void BodySkipped(boost::beast::error_code ec) = 0;

protected:
    ~BodyListener() = default;
};

class RequestBody {
public:
    // head is the connection's read buffer: what a read of the head brought
    // along of the body comes first.
    RequestBody(ConnectionStream &stream, boost::beast::flat_buffer &head, DeadlineTimer &deadline,
                const Settings &settings, BodyListener &listener);

    // Before a head is read: no body, and no large buffer kept from the last.
    void Clear();
    // Once the head is done: the body it announces.
    void Begin(RequestParser &parser);

    bool Done() const;
    bool Chunked() const noexcept { return state_.chunked; }
    std::uint64_t LeftOnWire() const noexcept { return state_.left; }
    std::uint64_t Received() const noexcept { return state_.received; }

    // The preload (or a whole chunked body), then BodyReadyForCall.
    void ReadBeforeCall(const std::shared_ptr<void> &owner);
    // The body part of the call's setup.
    void DescribeForCall(CallSetup &setup) const;
    // From the call's thread, on the lent descriptor.
    boost::beast::error_code ReadForCall(int fd, void *data, std::size_t size, std::size_t &got);
    // Reads and drops the rest of a body of known length, then BodySkipped.
    void Skip(const std::shared_ptr<void> &owner);

private:
    // What is kept about one body; reset as a whole.
    struct State {
        bool chunked = false;
        std::uint64_t left = 0; // of a body with Content-Length, still on the wire
        std::size_t used = 0;   // bytes in data_: the preload, or a whole chunked body
        std::size_t preload = 0;
        std::uint64_t received = 0;
        std::chrono::steady_clock::duration waited{};
        std::chrono::steady_clock::time_point readStart;
    };

    void ReadPreload(const std::shared_ptr<void> &owner);
    void GatherRest(const std::shared_ptr<void> &owner);
    void ReadChunked(const std::shared_ptr<void> &owner);
    template <class Handler>
    void ReadLength(void *data, std::size_t size, const std::shared_ptr<void> &owner, Handler &&handler);
    std::chrono::milliseconds WaitLimit() const;
    void SetDeadline(const std::shared_ptr<void> &owner);
    void EndWait(boost::beast::error_code &ec);

    ConnectionStream &stream_;
    boost::beast::flat_buffer &head_;
    DeadlineTimer &deadline_;
    const Settings &settings_;
    BodyListener &listener_;
    RequestParser *parser_ = nullptr; // the connection's, while a body is in progress
    std::vector<unsigned char> data_;
    State state_;
};

} // namespace ostrel::host
