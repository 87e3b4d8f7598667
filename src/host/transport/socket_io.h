#pragma once
// Blocking reads and writes on a connection's descriptor from the thread of
// an extension call, without the network thread: non-blocking system calls
// first, poll() only when the socket is not ready, so that a reply that
// fits the socket buffer costs one system call and no thread hand-off.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace ostrel::host {

struct SendPiece {
    const void *data = nullptr;
    std::size_t size = 0;
};

// Where a run of pieces stands once some of its bytes have gone: the rest,
// one piece at a time, empty pieces passed over.
class PieceCursor {
public:
    explicit PieceCursor(std::span<const SendPiece> pieces, std::size_t skip = 0) noexcept : pieces_(pieces) {
        Advance(skip);
    }

    bool Done() const noexcept { return index_ == pieces_.size(); }
    // What is left of the current piece; empty only when Done.
    SendPiece Current() const noexcept {
        if (Done())
            return {};
        const SendPiece &piece = pieces_[index_];
        return {static_cast<const char *>(piece.data) + offset_, piece.size - offset_};
    }
    // Steps over n bytes, at most what is left.
    void Advance(std::size_t n) noexcept {
        while (!Done()) {
            const std::size_t rest = pieces_[index_].size - offset_;
            if (n < rest) {
                offset_ += n;
                return;
            }
            n -= rest;
            ++index_;
            offset_ = 0;
        }
    }
    void NextPiece() noexcept { Advance(Current().size); }
    // Bytes left in all.
    std::size_t Left() const noexcept {
        std::size_t left = 0;
        for (PieceCursor each = *this; !each.Done(); each.NextPiece())
            left += each.Current().size;
        return left;
    }

private:
    std::span<const SendPiece> pieces_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0; // into pieces_[index_]
};

// Sends what the socket takes now of the pieces from byte `sent` on, and
// adds it to `sent`; fails with the system's error when the peer has gone.
boost::system::error_code SendNow(int fd, std::span<const SendPiece> pieces, std::size_t &sent);

// Sends every byte of the pieces in order from byte `from` on. Fails with
// timed_out when the socket has not taken them all within `within` of the
// first wait, and with the system's error when the peer has gone.
boost::system::error_code SendAll(int fd, std::span<const SendPiece> pieces, std::chrono::milliseconds within,
                                  std::size_t from = 0);

// Receives between 1 and size bytes (size > 0). Fails with timed_out when
// nothing arrives within `within`, and with eof when the peer has ended.
boost::system::error_code ReceiveSome(int fd, void *data, std::size_t size, std::chrono::milliseconds within,
                                      std::size_t &received);

// Waits until the socket is ready for poll() `events` or has failed (the
// next system call then reports how). The deadline is set at the first wait
// to `within` from then, and bounds every later wait with the same deadline.
boost::system::error_code WaitReady(int fd, short events, std::chrono::milliseconds within,
                                    std::optional<std::chrono::steady_clock::time_point> &deadline);

} // namespace ostrel::host
