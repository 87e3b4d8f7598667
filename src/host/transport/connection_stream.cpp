#include "transport/connection_stream.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>

namespace ostrel::host {
namespace {

using Clock = std::chrono::steady_clock;

// The largest TLS record's plaintext: a reply that fits goes out as one.
constexpr std::size_t kRecordBytes = 16384;

short PollEvents(TlsSession::Wait wait) {
    return wait == TlsSession::Wait::Readable ? POLLIN : POLLOUT;
}

} // namespace

void ConnectionStream::UseTls(std::shared_ptr<const TlsCredentials> credentials) {
    // OpenSSL reads and writes the descriptor itself: it must never block,
    // and waits for readiness go through the reactor or poll() instead.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    tls_ = std::make_unique<TlsSession>(std::move(credentials), ec ? -1 : socket_.native_handle());
}

int ConnectionStream::ReadyThreshold(std::uint64_t bytes) const noexcept {
    // OpenSSL may hold a record read ahead and part of the next.
    constexpr std::uint64_t kHeldAtMost = 2 * kRecordBytes;
    if (tls_)
        bytes = bytes > kHeldAtMost ? bytes - kHeldAtMost : 1;
    return static_cast<int>(std::min<std::uint64_t>(bytes, INT_MAX));
}

TlsSession::Wait ConnectionStream::WriteRecords(std::span<const SendPiece> pieces, std::size_t &sent,
                                                boost::system::error_code &ec) {
    // What is left of a head and a short body goes out as one record in one
    // system call, as it does through sendmsg on a plain connection.
    std::array<unsigned char, kRecordBytes> joined;
    std::array<SendPiece, 1> whole{};
    PieceCursor rest(pieces, sent);
    const std::size_t left = rest.Left();
    if (left <= kRecordBytes && pieces.size() > 1) {
        std::size_t at = 0;
        for (; !rest.Done(); rest.NextPiece()) {
            const SendPiece piece = rest.Current();
            std::memcpy(joined.data() + at, piece.data, piece.size);
            at += piece.size;
        }
        whole[0] = SendPiece{joined.data(), left};
        rest = PieceCursor(whole);
    }
    while (!rest.Done()) {
        // A record the socket took only in part stays inside OpenSSL and
        // counts as unsent: the next write must start with its bytes.
        const SendPiece piece = rest.Current();
        const TlsSession::Step step = tls_->Write(piece.data, piece.size);
        if (step.error) {
            ec = step.error;
            return TlsSession::Wait::None;
        }
        if (step.wait != TlsSession::Wait::None)
            return step.wait;
        rest.Advance(step.bytes);
        sent += step.bytes;
    }
    return TlsSession::Wait::None;
}

boost::system::error_code ConnectionStream::SendNow(int fd, std::span<const SendPiece> pieces, std::size_t &sent) {
    if (!tls_)
        return ostrel::host::SendNow(fd, pieces, sent);
    boost::system::error_code ec;
    WriteRecords(pieces, sent, ec);
    return ec;
}

boost::system::error_code ConnectionStream::SendAll(int fd, std::span<const SendPiece> pieces,
                                                    std::chrono::milliseconds within, std::size_t from) {
    if (!tls_)
        return ostrel::host::SendAll(fd, pieces, within, from);
    std::optional<Clock::time_point> deadline;
    std::size_t sent = from;
    while (true) {
        boost::system::error_code ec;
        const TlsSession::Wait wait = WriteRecords(pieces, sent, ec);
        if (ec || wait == TlsSession::Wait::None)
            return ec;
        if (const auto waited = WaitReady(fd, PollEvents(wait), within, deadline))
            return waited;
    }
}

boost::system::error_code ConnectionStream::ReceiveSome(int fd, void *data, std::size_t size,
                                                        std::chrono::milliseconds within, std::size_t &received) {
    if (!tls_)
        return ostrel::host::ReceiveSome(fd, data, size, within, received);
    received = 0;
    std::optional<Clock::time_point> deadline;
    while (true) {
        const TlsSession::Step step = tls_->Read(data, size);
        if (step.error)
            return step.error;
        if (step.wait == TlsSession::Wait::None) {
            received = step.bytes;
            return {};
        }
        if (const auto ec = WaitReady(fd, PollEvents(step.wait), within, deadline))
            return ec;
    }
}

void ConnectionStream::ShutdownSend(boost::system::error_code &ec) {
    if (tls_)
        tls_->SendCloseNotify();
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

} // namespace ostrel::host
