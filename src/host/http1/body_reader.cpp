#include "http1/body_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>

#include <sys/socket.h>

namespace ostrel::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWakeAtMost = 4 << 20;
constexpr auto kLargeWakeWait = std::chrono::milliseconds(200);

} // namespace

BodyReader::BodyReader(ConnectionStream &stream, beast::flat_buffer &head, DeadlineTimer &deadline,
                       const Settings &settings, BodySource &body, Listener &listener) noexcept
    : stream_(stream), head_(head), deadline_(deadline), settings_(settings), store_(body.Store()),
      listener_(listener) {}

void BodyReader::Clear() noexcept {
    parser_ = nullptr;
    state_ = {};
}

void BodyReader::Begin(RequestParser &parser) {
    parser_ = &parser;
    state_ = {};
    state_.chunked = parser.chunked();
    state_.left = state_.chunked ? 0 : parser.content_length().value_or(0);
    const std::uint64_t expected = state_.chunked ? settings_.maxBodyBytes : state_.left;
    store_.Expect(static_cast<std::size_t>(std::min<std::uint64_t>(expected, settings_.preloadBytes)), expected,
                  !state_.chunked);
}

bool BodyReader::Done() const {
    if (state_.chunked)
        return parser_ && parser_->is_done();
    return state_.left == 0;
}

std::chrono::milliseconds BodyReader::WaitLimit() const {
    // The body gets the body timeout per wait, and over the whole body no
    // more time than the timeout plus what the minimum rate allows for the
    // bytes so far.
    std::chrono::milliseconds wait = settings_.bodyTimeout;
    if (const auto rate = settings_.minBodyBytesPerSecond; rate > 0) {
        const auto credit = settings_.bodyTimeout + std::chrono::milliseconds(state_.received * 1000 / rate) -
                            std::chrono::duration_cast<std::chrono::milliseconds>(state_.waited);
        wait = std::clamp(credit, std::chrono::milliseconds::zero(), wait);
    }
    return wait;
}

void BodyReader::SetDeadline(const std::shared_ptr<void> &owner) {
    const auto now = Clock::now();
    state_.readStart = now;
    // While the socket waits for many bytes at once, for a short time only.
    const auto limit = wakeAt_ > 1 ? std::min<std::chrono::milliseconds>(WaitLimit(), kLargeWakeWait) : WaitLimit();
    deadline_.Arm(now + limit, owner);
}

void BodyReader::EndWait(beast::error_code &ec) {
    state_.waited += Clock::now() - state_.readStart;
    deadline_.NoteTimeout(ec);
    deadline_.Disarm();
}

void BodyReader::Ended(bool keep, beast::error_code ec) {
    if (keep)
        listener_.BodyReadyForCall(ec);
    else
        listener_.BodySkipped(ec);
}

void BodyReader::ReadBeforeCall(const std::shared_ptr<void> &owner) {
    if (state_.chunked)
        ReadChunked(owner);
    else
        ReadLength(owner, true);
}

// A body of announced length is plain bytes: read straight into the store
// (or, to skip it, into its first bytes, over and over), first from what
// the head's read brought along.
void BodyReader::ReadLength(const std::shared_ptr<void> &owner, bool keep) {
    while (state_.left > 0) {
        unsigned char *at = nullptr;
        std::size_t room = 0;
        if (keep ? !store_.Room(static_cast<std::size_t>(std::min<std::uint64_t>(state_.left, SIZE_MAX)), at, room)
                 : !store_.Room(std::size_t{16384}, at, room)) {
            Ended(keep, make_error_code(beast::errc::not_enough_memory));
            return;
        }
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, state_.left));
        if (head_.size() == 0) {
            WakeAt(std::min(room, 2 * state_.lastRead));
            SetDeadline(owner);
            stream_.async_read_some(net::buffer(at, room), [this, owner, keep](beast::error_code ec, std::size_t n) {
                EndWait(ec);
                if (ec == beast::error::timeout && wakeAt_ > 1) {
                    // The client slowed down: take what is there.
                    state_.lastRead = 0;
                    ReadLength(owner, keep);
                    return;
                }
                state_.lastRead = n;
                if (ec) {
                    Ended(keep, ec);
                    return;
                }
                if (Took(n, keep))
                    ReadLength(owner, keep);
            });
            return;
        }
        const std::size_t n = net::buffer_copy(net::buffer(at, room), head_.data());
        head_.consume(n);
        if (!Took(n, keep))
            return;
    }
    WakeAt(1);
    Ended(keep, {});
}

bool BodyReader::Took(std::size_t n, bool keep) {
    state_.left -= n;
    state_.received += n;
    listener_.BodyBytesArrived(n);
    if (keep && !store_.Commit(n)) {
        Ended(keep, make_error_code(beast::errc::no_space_on_device));
        return false;
    }
    return true;
}

void BodyReader::WakeAt(std::size_t bytes) {
    // A body that comes fast is read in large pieces: the socket reads as
    // ready once twice the last read is queued (the kernel widens its buffer
    // for it), which spares a wake-up for every few segments.
    const int wanted = bytes <= 1 ? 1 : stream_.ReadyThreshold(std::min(bytes, kWakeAtMost));
    if (wanted == wakeAt_)
        return;
    if (::setsockopt(stream_.Socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0)
        wakeAt_ = wanted;
}

void BodyReader::ReadChunked(const std::shared_ptr<void> &owner) {
    if (Done()) {
        listener_.BodyReadyForCall({});
        return;
    }
    unsigned char *at = nullptr;
    std::size_t room = 0;
    if (!store_.Room(settings_.maxBodyBytes, at, room)) {
        listener_.BodyReadyForCall(make_error_code(beast::errc::not_enough_memory));
        return;
    }
    auto &body = parser_->get().body();
    body.data = at;
    body.size = room;
    SetDeadline(owner);
    http::async_read_some(stream_, head_, *parser_, [this, owner, room](beast::error_code ec, std::size_t) {
        EndWait(ec);
        const std::size_t got = room - parser_->get().body().size;
        state_.received += got;
        listener_.BodyBytesArrived(got);
        if (!store_.Commit(got) && !ec)
            ec = make_error_code(beast::errc::no_space_on_device);
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec) {
            listener_.BodyReadyForCall(ec);
            return;
        }
        ReadChunked(owner);
    });
}

void BodyReader::Skip(const std::shared_ptr<void> &owner) {
    ReadLength(owner, false);
}

} // namespace ostrel::host
