#include "connection_stream.h"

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

boost::system::error_code ConnectionStream::SendAll(int fd, std::span<const SendPiece> pieces,
                                                    std::chrono::milliseconds within) {
    if (!tls_)
        return ostrel::host::SendAll(fd, pieces, within);
    std::optional<Clock::time_point> deadline;
    const auto send = [&](const unsigned char *data, std::size_t size) -> boost::system::error_code {
        while (size > 0) {
            const TlsSession::Step step = tls_->Write(data, size);
            if (step.error)
                return step.error;
            if (step.wait != TlsSession::Wait::None) {
                if (const auto ec = WaitReady(fd, PollEvents(step.wait), within, deadline))
                    return ec;
                continue;
            }
            data += step.bytes;
            size -= step.bytes;
        }
        return {};
    };
    // A head and a short body go out as one record in one system call, as
    // they do through sendmsg on a plain connection.
    std::size_t total = 0;
    for (const SendPiece &piece : pieces)
        total += piece.size;
    if (total <= kRecordBytes) {
        std::array<unsigned char, kRecordBytes> joined;
        std::size_t at = 0;
        for (const SendPiece &piece : pieces) {
            if (piece.size > 0)
                std::memcpy(joined.data() + at, piece.data, piece.size);
            at += piece.size;
        }
        return send(joined.data(), total);
    }
    for (const SendPiece &piece : pieces)
        if (const auto ec = send(static_cast<const unsigned char *>(piece.data), piece.size))
            return ec;
    return {};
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
