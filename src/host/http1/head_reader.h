#pragma once
// Reading one request head off a connection and checking it. Beast's parser
// takes the bytes from the connection's read buffer, which grows with what
// has come, so that a connection that sends its head slowly holds little
// more than it sent (and no buffer before its first byte). The connection
// arms the head deadline; a head that is whole is checked (its target, the
// rules Beast leaves to the server, the limits) and entered into the
// exchange. Runs on the connection's network thread.

#include "config/settings.h"
#include "exchange/exchange.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>

#include <cstddef>
#include <memory>
#include <optional>

namespace ostrel::host {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class HeadReader {
public:
    // A read from the client takes at most kReadChunk bytes; the first read
    // of a head at most kFirstRead, so that an idle connection's buffer
    // stays small.
    static constexpr std::size_t kReadChunk = 8192;
    static constexpr std::size_t kFirstRead = 1024;

    // How reading a head ended.
    class Listener {
    public:
        // Whole and checked (status 0), or to be refused with status.
        virtual void HeadRead(unsigned status) = 0;
        // No head: the client went away, or sent nothing more within the
        // deadline (timedOut, when part of a head had come: it is owed a 408).
        virtual void HeadMissing(bool timedOut) = 0;

    protected:
        ~Listener() = default;
    };

    HeadReader(ConnectionStream &stream, boost::beast::flat_buffer &buffer, DeadlineTimer &deadline,
               const Settings &settings, Exchange &exchange, Listener &listener) noexcept
        : stream_(stream), buffer_(buffer), deadline_(deadline), settings_(settings), exchange_(exchange),
          listener_(listener) {}

    // Reads the next head, beginning with what the buffer holds; readable:
    // the socket has shown bytes already.
    void Read(bool readable, const std::shared_ptr<void> &owner);
    // Reports nothing more of the read under way (the connection has closed).
    void Abandon() noexcept { reading_ = false; }
    // No parser kept (an idle connection).
    void Release() noexcept { parser_.reset(); }

    // Once HeadRead has reported a whole head, until the next Read or Release.
    RequestParser &Parser() noexcept { return *parser_; }
    bool Whole() const noexcept { return parser_ && parser_->is_header_done(); }
    // The request allows another one after it, as its version and Connection say.
    bool ClientKeepAlive() const noexcept { return clientKeepAlive_; }
    bool Http10() const noexcept { return http10_; }

private:
    void ReadMore(bool readable, const std::shared_ptr<void> &owner);
    void ReadBytes(const std::shared_ptr<void> &owner);
    void OnRead(boost::beast::error_code ec, std::size_t bytes, const std::shared_ptr<void> &owner);
    void Parse(bool readable, const std::shared_ptr<void> &owner);
    void Report(unsigned status);
    unsigned Refusal(boost::beast::error_code ec) const;
    unsigned Check();

    ConnectionStream &stream_;
    boost::beast::flat_buffer &buffer_;
    DeadlineTimer &deadline_;
    const Settings &settings_;
    Exchange &exchange_;
    Listener &listener_;
    std::optional<RequestParser> parser_;
    bool reading_ = false;   // a read is under way, to be reported
    bool bytesSeen_ = false; // of this head
    bool clientKeepAlive_ = false;
    bool http10_ = false;
};

} // namespace ostrel::host
