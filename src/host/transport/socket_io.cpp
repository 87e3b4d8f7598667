/*
 * Moves bytes over a descriptor with system calls that do not block, and sleeps in poll() only
 * when the socket has nothing to give or no room. SendAll repeats SendNow and WaitReady until the
 * byte count is reached; ReceiveSome does the same around recv. Each keeps one optional deadline
 * for the whole call, so repeated waits share a single time limit, and a call that never waits
 * never reads the clock.
 */
#include "transport/socket_io.h"

#include <boost/asio/error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace ostrel::host {
namespace {

using Clock = std::chrono::steady_clock;
namespace errc = boost::system::errc;

boost::system::error_code SystemError(int error) {
    return {error, boost::system::system_category()};
}

} // namespace

boost::system::error_code WaitReady(int fd, short events, std::chrono::milliseconds within,
                                    std::optional<Clock::time_point> &deadline) {
    if (!deadline)
        deadline = Clock::now() + within;
    while (true) {
        // Rounded up, so that 0.4 ms left still waits 1 ms rather than counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0)
            return errc::make_error_code(errc::timed_out);
        pollfd entry{fd, events, 0};
        // Capped to fit poll's int. After a capped wait, an early wake or a signal, the loop works
        // out the time left again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready > 0)
            return {};
        if (ready < 0 && errno != EINTR)
            return SystemError(errno);
    }
}

boost::system::error_code SendNow(int fd, std::span<const SendPiece> pieces, std::size_t &sent) {
    constexpr std::size_t kMaxPieces = 8;
    PieceCursor rest(pieces, sent);
    while (!rest.Done()) {
        std::array<iovec, kMaxPieces> vectors{};
        std::size_t count = 0;
        for (PieceCursor each = rest; !each.Done(); each.NextPiece()) {
            // The pieces left only get fewer from round to round, so this can fail only in the
            // first one, before anything is sent.
            if (count == kMaxPieces)
                return errc::make_error_code(errc::invalid_argument);
            const SendPiece piece = each.Current();
            vectors[count++] = iovec{const_cast<char *>(static_cast<const char *>(piece.data)), piece.size};
        }
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = count;
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, and MSG_DONTWAIT
        // keeps the call from blocking even on a blocking descriptor.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full socket is no error. The caller learns from sent how far it got.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return {};
            return SystemError(errno);
        }
        sent += static_cast<std::size_t>(n);
        // A partial send may end inside a piece: of pieces of 10 and 20 bytes, 15 taken leave the
        // next round starting 5 bytes into the second.
        rest.Advance(static_cast<std::size_t>(n));
    }
    return {};
}

boost::system::error_code SendAll(int fd, std::span<const SendPiece> pieces, std::chrono::milliseconds within,
                                  std::size_t from) {
    const std::size_t total = from + PieceCursor(pieces, from).Left();
    std::optional<Clock::time_point> deadline;
    std::size_t sent = from;
    while (true) {
        if (const auto ec = SendNow(fd, pieces, sent))
            return ec;
        // Checked before waiting, so that a finished send does not wait for room it has no use
        // for.
        if (sent == total)
            return {};
        if (const auto ec = WaitReady(fd, POLLOUT, within, deadline))
            return ec;
    }
}

boost::system::error_code ReceiveSome(int fd, void *data, std::size_t size, std::chrono::milliseconds within,
                                      std::size_t &received) {
    received = 0;
    std::optional<Clock::time_point> deadline;
    while (true) {
        const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got > 0) {
            received = static_cast<std::size_t>(got);
            return {};
        }
        // recv also returns 0 when asked for 0 bytes, which would read as the peer's end; hence
        // size must be above 0.
        if (got == 0)
            return boost::asio::error::eof;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SystemError(errno);
        if (const auto ec = WaitReady(fd, POLLIN, within, deadline))
            return ec;
    }
}

} // namespace ostrel::host
