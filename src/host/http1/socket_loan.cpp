#include "http1/socket_loan.h"

#include <boost/asio/error.hpp>

#include <array>

namespace ostrel::host {

namespace {

// A head and the body pieces of one write.
constexpr std::size_t kMostPieces = 4;

} // namespace

void SocketLoan::Lend(const ReplyFraming &framing, bool watch, bool quietAllowed,
                      ConnectionRegistry::Occupancy &occupancy) {
    framing_ = framing;
    quietAllowed_ = quietAllowed;
    pace_.Reset();
    occupancy_ = &occupancy;
    lent_ = true;
    fd_.Lend(stream_.Socket().native_handle());
    // Published to the call's thread by the submission that follows.
    watch_.store(watch ? kWatching : kNoWatch, std::memory_order_relaxed);
}

SocketLoan::WatchEnd SocketLoan::EndWatch() noexcept {
    int state = kWatching;
    if (watch_.compare_exchange_strong(state, kWatchEnded, std::memory_order_acq_rel))
        return WatchEnd::CallRunning;
    return state == kFinishedQuietly ? WatchEnd::FinishedQuietly : WatchEnd::NotLent;
}

bool SocketLoan::TakeQuietFinish() noexcept {
    int expected = kFinishedQuietly;
    if (!watch_.compare_exchange_strong(expected, kNoWatch, std::memory_order_acq_rel))
        return false;
    Reclaim();
    return true;
}

void SocketLoan::EndQuietFinishes() noexcept {
    int state = kWatching;
    watch_.compare_exchange_strong(state, kWatchEnded, std::memory_order_acq_rel);
}

void SocketLoan::Reclaim() noexcept {
    watch_.store(kNoWatch, std::memory_order_relaxed);
    lent_ = false;
    fd_.Reclaim();
}

boost::system::error_code SocketLoan::Send(const ReplyHead *head, std::span<const SendPiece> body) {
    std::array<SendPiece, kMostPieces> pieces{};
    std::size_t count = 0;
    if (head) {
        headText_.clear();
        AppendHttp1Head(*head, HeadKeepsAlive(*head, framing_.clientKeepAlive), framing_.http10, headText_);
        pieces[count++] = SendPiece{headText_.data(), headText_.size()};
    }
    if (body.size() > kMostPieces - count)
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    for (const SendPiece &piece : body)
        pieces[count++] = piece;
    const std::span<const SendPiece> all(pieces.data(), count);
    const auto ec = SendOrHold(all);
    if (!ec)
        exchange_.ReplyBytes(PieceCursor(all).Left());
    return ec;
}

boost::system::error_code SocketLoan::SendOrHold(std::span<const SendPiece> pieces) {
    // Earlier bytes go first: what the socket takes of them now, so that a
    // client that reads keeps its reply out of the file; a client gone
    // meanwhile fails the write here.
    if (const auto ec = SendHeld(false))
        return ec;
    std::size_t sent = 0;
    if (held_.Empty()) {
        if (const auto ec = stream_.SendNow(fd_.Fd(), pieces, sent))
            return ec;
        pace_.Sent(sent);
    }
    if (PieceCursor(pieces, sent).Done() || held_.Hold(pieces, sent))
        return {};
    // Past what may be held: the call waits for the client, as long as the
    // send timeout allows each write and the minimum rate the whole reply,
    // in one of the few places for such waits; with none free it fails now.
    const WaitPlaces::Place place = waits_.TryTake();
    if (!place)
        return boost::asio::error::no_buffer_space;
    if (const auto ec = SendHeld(true))
        return ec;
    return SendWaiting(pieces, sent);
}

boost::system::error_code SocketLoan::SendWaiting(std::span<const SendPiece> pieces, std::size_t from) {
    const auto start = SendPace::Clock::now();
    const auto ec = stream_.SendAll(fd_.Fd(), pieces, pace_.NextWait(), from);
    pace_.Waited(SendPace::Clock::now() - start, ec ? 0 : PieceCursor(pieces, from).Left());
    return ec;
}

boost::system::error_code SocketLoan::SendHeld(bool waitForAll) {
    if (held_.Empty())
        return {};
    boost::system::error_code ec;
    while (!held_.Empty()) {
        std::string_view next;
        if (!held_.Next(next)) {
            ec = boost::asio::error::no_buffer_space;
            break;
        }
        const std::array<SendPiece, 1> piece{SendPiece{next.data(), next.size()}};
        std::size_t sent = 0;
        if (waitForAll) {
            ec = SendWaiting(piece, 0);
            sent = next.size();
        } else {
            ec = stream_.SendNow(fd_.Fd(), piece, sent);
            pace_.Sent(sent);
        }
        if (ec)
            break;
        held_.Sent(sent);
        if (sent < next.size())
            return {};
    }
    // All gone, or the client with them: the next bytes may be held in memory again.
    held_.Release();
    return ec;
}

void SocketLoan::CallEnded(const CallOutcome &outcome) {
    if (!FinishQuietly(outcome))
        owner_.CallReturned();
}

bool SocketLoan::FinishQuietly(const CallOutcome &outcome) {
    // While the watch is on, the network thread leaves the connection alone.
    if (watch_.load(std::memory_order_acquire) != kWatching)
        return false;
    if (!quietAllowed_ || !outcome.replyStarted || outcome.headPending || !held_.Empty() ||
        !CallKeepsAlive(outcome, framing_.clientKeepAlive))
        return false;
    // Idle from now on for the choice of whom to evict, before the request
    // counts as ended.
    occupancy_->Enter(ConnectionStage::Idle);
    quietSince_ = std::chrono::steady_clock::now();
    exchange_.Answered(outcome.status, outcome.bodyBytes);
    exchange_.End();
    int expected = kWatching;
    return watch_.compare_exchange_strong(expected, kFinishedQuietly, std::memory_order_acq_rel);
}

} // namespace ostrel::host
