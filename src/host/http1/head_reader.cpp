/*
 * Reads a request head as a chain of asynchronous steps around one parser. Read starts afresh,
 * ReadMore and ReadBytes fetch bytes into the connection's buffer, OnRead commits them, and Parse
 * feeds them to the parser, going back to ReadMore until the head is whole or refused. A read that
 * is not abandoned ends in one listener call, made after reading_ is cleared.
 */
#include "http1/head_reader.h"

#include "http1/request_checks.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

void HeadReader::Read(bool readable, const std::shared_ptr<void> &owner) {
    reading_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(settings_.maxHeadBytes));
    parser_->body_limit(settings_.maxBodyBytes);
    bytesSeen_ = buffer_.size() > 0;
    clientKeepAlive_ = false;
    http10_ = false;
    // Bytes left over from an earlier read may already be a whole head, so they are parsed first;
    // the client may send nothing more until it is answered.
    if (bytesSeen_) {
        exchange_.Begin();
        Parse(readable, owner);
    } else {
        ReadMore(readable, owner);
    }
}

void HeadReader::ReadMore(bool readable, const std::shared_ptr<void> &owner) {
    // Bytes the stream has buffered already no longer make the socket readable, so waiting with
    // some of them pending might not end.
    if (buffer_.capacity() == 0 && !readable && !stream_.HasBuffered()) {
        // No buffer is taken before the client has sent something.
        stream_.Socket().async_wait(net::socket_base::wait_read, [this, owner](beast::error_code ec) {
            if (ec || !reading_)
                OnRead(ec, 0, owner);
            else
                ReadBytes(owner);
        });
        return;
    }
    ReadBytes(owner);
}

void HeadReader::ReadBytes(const std::shared_ptr<void> &owner) {
    // The room grows with what is held: 0 bytes give 1024, 3000 give 3000 and 20000 give 8192.
    const std::size_t room = std::clamp(buffer_.size(), kFirstRead, kReadChunk);
    stream_.async_read_some(buffer_.prepare(room),
                            [this, owner](beast::error_code ec, std::size_t bytes) { OnRead(ec, bytes, owner); });
}

void HeadReader::OnRead(beast::error_code ec, std::size_t bytes, const std::shared_ptr<void> &owner) {
    // Comes first, so that after Abandon a late completion touches neither the buffer nor the
    // listener.
    if (!reading_)
        return;
    deadline_.NoteTimeout(ec);
    if (ec) {
        // A client that sent part of a head and then too little is told so;
        // one that sent nothing is just closed.
        reading_ = false;
        listener_.HeadMissing(ec == beast::error::timeout && bytesSeen_);
        return;
    }
    buffer_.commit(bytes);
    if (bytes > 0) {
        bytesSeen_ = true;
        exchange_.Begin();
    }
    Parse(false, owner);
}

void HeadReader::Parse(bool readable, const std::shared_ptr<void> &owner) {
    while (true) {
        beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        // The parser takes whole lines, each once it has seen the byte after
        // it, so a folded line always lies inside the bytes of one call.
        const std::string_view raw(static_cast<const char *>(buffer_.data().data()), used);
        const bool folded = HasObsFold(raw);
        buffer_.consume(used);
        exchange_.HeadBytes(used);
        // Tested before ec, so a fold gives 400 whatever error the parser reports for the same
        // bytes.
        if (folded) {
            Report(400);
            return;
        }
        if (ec && ec != http::error::need_more) {
            Report(Refusal(ec));
            return;
        }
        if (ec || (!parser_->is_header_done() && buffer_.size() == 0)) {
            ReadMore(readable, owner);
            return;
        }
        if (parser_->is_header_done()) {
            Report(Check());
            return;
        }
    }
}

void HeadReader::Report(unsigned status) {
    // Cleared before the call, because a Read begun inside the callback sets it again and that
    // must last.
    reading_ = false;
    listener_.HeadRead(status);
}

unsigned HeadReader::Refusal(beast::error_code ec) const {
    if (ec == http::error::header_limit) {
        // A head too large because of its target is a target too long. The
        // parser may have taken the request line already.
        std::size_t lineLength = parser_->get().target().size();
        if (lineLength == 0) {
            const std::string_view pending(static_cast<const char *>(buffer_.data().data()), buffer_.size());
            // With no line end, find gives npos and min takes all that is pending: 9000 such bytes
            // against a limit of 4096 give 414.
            lineLength = std::min(pending.find("\r\n"), pending.size());
        }
        return lineLength > settings_.maxUrlBytes ? 414 : 431;
    }
    if (ec == http::error::body_limit)
        return 413;
    return 400;
}

unsigned HeadReader::Check() {
    const auto &request = parser_->get();
    RequestFacts &facts = exchange_.Request();
    exchange_.Arrived();
    facts.method = request.method_string();
    facts.version = request.version();
    // Points into the parser, so it holds only until the next Read or Release.
    facts.fields = &request.base();
    http10_ = request.version() == 10;
    clientKeepAlive_ = parser_->keep_alive();

    const std::string_view target = request.target();
    if (exchange_.SetTarget(target) != TargetProblem::None)
        return 400;
    const HeadLimits limits{settings_.maxUrlBytes, settings_.maxQueryBytes, settings_.maxHeaderFields};
    if (const unsigned status = CheckRequestHead(request.version(), target, facts.query, request, limits))
        return status;
    // Runs after the size limits, so an overlong target is refused without being decoded.
    if (exchange_.DecodeTarget() != TargetProblem::None)
        return 400;
    // A chunked body has no length here and passes; the parser's body_limit applies as it is read.
    if (const auto length = parser_->content_length(); length && *length > settings_.maxBodyBytes)
        return 413;
    return 0;
}

} // namespace ostrel::host
