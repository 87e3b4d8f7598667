/*
 * Drives one blocking IPv4 loopback connection, plain or through a TLS session laid over the same
 * descriptor. Incoming bytes pass through Receive into pending_, and the reading methods take them
 * from there; Read removes just what its parser consumed, so the start of a following response
 * stays for the next call. fd_ is -1 after a failed connect or a Close, and eof_ stays set once
 * the stream has ended or failed, whereas a timeout leaves it unset and allows another try.
 */
#include "raw_client.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

namespace ostrel::host::testing {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout, const std::string &source)
    : timeout_(timeout) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The delegated constructor has finished the TCP connection before the TLS session is built on it;
// if that failed, tls_ stays null and Connected is false.
RawClient::RawClient(std::uint16_t port, const ClientTls &tls, std::chrono::milliseconds timeout,
                     const std::string &source)
    : RawClient(port, timeout, source) {
    if (fd_ >= 0)
        tls_ = std::make_unique<ClientTlsSession>(fd_, tls, timeout);
}

RawClient::~RawClient() {
    Close();
}

std::uint16_t RawClient::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool RawClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0)
            return false;
        if (tls_)
            return tls_->Send(bytes);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::ReadSlowly(int bufferBytes, std::chrono::milliseconds pause, std::size_t most) {
    if (fd_ >= 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    pause_ = pause;
    // The upper bound is the size of Receive's buffer; 0 becomes 1 because recv with length 0
    // returns 0, which would pass for the end of the stream.
    most_ = std::clamp<std::size_t>(most, 1, 65536);
}

void RawClient::ShutdownWrite() {
    if (fd_ < 0)
        return;
    // The close_notify has to go out before the write side is shut; reading stays possible
    // afterwards.
    if (tls_)
        tls_->SendCloseNotify();
    shutdown(fd_, SHUT_WR);
}

void RawClient::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool RawClient::Receive() {
    if (fd_ < 0 || eof_)
        return false;
    if (pause_.count() > 0)
        std::this_thread::sleep_for(pause_);
    pollfd pfd{fd_, POLLIN, 0};
    // Bytes the session already holds do not make the socket readable, so polling then could wait
    // for nothing.
    if ((!tls_ || !tls_->HasBuffered()) && poll(&pfd, 1, static_cast<int>(timeout_.count())) <= 0)
        return false;
    if (tls_) {
        if (!tls_->Receive(pending_))
            eof_ = true;
        return !eof_;
    }
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, most_, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<Response> RawClient::Read(bool headRequest) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    // A HEAD answer may carry Content-Length: 5 with no body; without skip the parser would wait
    // for those bytes.
    if (headRequest)
        parser.skip(true);
    const auto until = Clock::now() + timeout_;
    while (!parser.is_done()) {
        boost::beast::error_code ec;
        if (!pending_.empty()) {
            const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            pending_.erase(0, used);
            if (ec && ec != http::error::need_more)
                return std::nullopt;
            if (parser.is_done())
                break;
            // put can stop after the header with body bytes still in pending_, so it is offered
            // them before the socket is waited on.
            if (!ec && used > 0)
                continue;
        }
        if (Clock::now() > until)
            return std::nullopt;
        if (!Receive()) {
            // The parser may be told of the end only once it has seen a byte.
            if (!eof_ || !parser.got_some())
                return std::nullopt;
            // A body with neither a length nor chunking ends with the connection, so the end
            // completes it; one short of its Content-Length gives an error here.
            parser.put_eof(ec);
            if (ec || !parser.is_done())
                return std::nullopt;
        }
    }
    const auto &message = parser.get();
    Response response;
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    for (const auto &field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto &slot = response.headers[name];
        // Repeated fields are joined: values a and b under one name become "a, b".
        if (!slot.empty())
            slot += ", ";
        slot += std::string(field.value());
    }
    response.body = message.body();
    return response;
}

// Stops at the first bytes and leaves them in pending_; a timeout gives false, as eof_ is then
// unset.
bool RawClient::ClosedByPeer() {
    while (pending_.empty() && Receive()) {
    }
    return pending_.empty() && eof_;
}

std::string RawClient::ReadToEnd() {
    while (Receive()) {
    }
    std::string all;
    all.swap(pending_);
    return all;
}

std::string RawClient::ReadSome(std::size_t count) {
    while (pending_.size() < count && Receive()) {
    }
    std::string some;
    some.swap(pending_);
    return some;
}

std::string RawClient::ReadUntil(std::string_view marker) {
    // The whole of pending_ is searched again after each receive, so a marker split between two is
    // found; bytes after it are returned too.
    while (pending_.find(marker) == std::string::npos && Receive()) {
    }
    std::string some;
    some.swap(pending_);
    return some;
}

std::optional<Response> RoundTrip(std::uint16_t port, std::string_view request, bool headRequest) {
    RawClient client(port);
    if (!client.Connected() || !client.Send(request))
        return std::nullopt;
    return client.Read(headRequest);
}

std::optional<Response> RoundTrip(std::uint16_t port, const ClientTls &tls, std::string_view request) {
    RawClient client(port, tls);
    if (!client.Connected() || !client.Send(request))
        return std::nullopt;
    return client.Read();
}

std::string Get(std::string_view target, std::string_view extraHeaders, std::string_view method) {
    std::string request;
    request += method;
    request += ' ';
    request += target;
    request += " HTTP/1.1\r\nHost: localhost\r\n";
    // Each extra header line must bring its own CRLF, since the blank line follows directly.
    request += extraHeaders;
    request += "\r\n";
    return request;
}

} // namespace ostrel::host::testing
