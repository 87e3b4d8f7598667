#include "request_body.h"

#include "socket_io.h"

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

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kChunkedGrowth = 65536;
// A chunked body may have grown the body buffer up to the body limit; an
// idle connection does not keep that much.
constexpr std::size_t kKeptBuffer = 1 << 20;
// Before a call whose body goes on past the preload, the network thread
// waits (without a thread of its own) until the kernel holds the rest, up to
// this much, so that the call's thread then reads it without waiting on the
// client; a client that has not sent it within kGatherTime gets its call
// started anyway and the call waits for the rest, as without the gathering.
constexpr std::uint64_t kGatherAtMost = 4 << 20;
constexpr auto kGatherTime = std::chrono::milliseconds(50);

} // namespace

RequestBody::RequestBody(ConnectionStream &stream, beast::flat_buffer &head, DeadlineTimer &deadline,
                         const Settings &settings, BodyListener &listener)
    : stream_(stream), head_(head), deadline_(deadline), settings_(settings), listener_(listener) {}

void RequestBody::Clear() {
    if (data_.size() > kKeptBuffer)
        std::vector<unsigned char>().swap(data_);
    parser_ = nullptr;
    state_ = {};
}

void RequestBody::Begin(RequestParser &parser) {
    parser_ = &parser;
    state_ = {};
    state_.chunked = parser.chunked();
    state_.left = state_.chunked ? 0 : parser.content_length().value_or(0);
}

bool RequestBody::Done() const {
    if (state_.chunked)
        return parser_ && parser_->is_done();
    return state_.left == 0;
}

std::chrono::milliseconds RequestBody::WaitLimit() const {
    // The body gets the body timeout per wait, and over the whole body no
    // more time than the timeout plus what the minimum rate allows for the
    // bytes so far; time the extension spends does not count.
    std::chrono::milliseconds wait = settings_.bodyTimeout;
    if (const auto rate = settings_.minBodyBytesPerSecond; rate > 0) {
        const auto credit = settings_.bodyTimeout + std::chrono::milliseconds(state_.received * 1000 / rate) -
                            std::chrono::duration_cast<std::chrono::milliseconds>(state_.waited);
        wait = std::clamp(credit, std::chrono::milliseconds::zero(), wait);
    }
    return wait;
}

void RequestBody::SetDeadline(const std::shared_ptr<void> &owner) {
    const auto now = Clock::now();
    state_.readStart = now;
    deadline_.Arm(now + WaitLimit(), owner);
}

void RequestBody::EndWait(beast::error_code &ec) {
    state_.waited += Clock::now() - state_.readStart;
    deadline_.NoteTimeout(ec);
    deadline_.Disarm();
}

// A body of announced length is plain bytes: read straight into the
// destination, first from what the head's read brought along.
template <class Handler>
void RequestBody::ReadLength(void *data, std::size_t size, const std::shared_ptr<void> &owner, Handler &&handler) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, state_.left));
    if (head_.size() > 0) {
        const std::size_t n = net::buffer_copy(net::buffer(data, want), head_.data());
        head_.consume(n);
        state_.left -= n;
        state_.received += n;
        handler(beast::error_code{}, n);
        return;
    }
    SetDeadline(owner);
    stream_.async_read_some(net::buffer(data, want), [this, owner, handler = std::forward<Handler>(handler)](
                                                         beast::error_code ec, std::size_t n) mutable {
        EndWait(ec);
        if (!ec) {
            state_.left -= n;
            state_.received += n;
        }
        handler(ec, n);
    });
}

void RequestBody::ReadBeforeCall(const std::shared_ptr<void> &owner) {
    if (Done()) {
        listener_.BodyReadyForCall({});
        return;
    }
    if (state_.chunked) {
        ReadChunked(owner);
        return;
    }
    state_.preload = static_cast<std::size_t>(std::min<std::uint64_t>(state_.left, settings_.preloadBytes));
    if (data_.size() < state_.preload)
        data_.resize(state_.preload);
    ReadPreload(owner);
}

void RequestBody::ReadPreload(const std::shared_ptr<void> &owner) {
    if (state_.used >= state_.preload) {
        GatherRest(owner);
        return;
    }
    ReadLength(data_.data() + state_.used, state_.preload - state_.used, owner,
               [this, owner](beast::error_code ec, std::size_t n) {
                   if (ec) {
                       listener_.BodyReadyForCall(ec);
                       return;
                   }
                   state_.used += n;
                   ReadPreload(owner);
               });
}

void RequestBody::GatherRest(const std::shared_ptr<void> &owner) {
    // Everything the head's read brought along has gone to the preload.
    if (state_.left == 0 || head_.size() > 0) {
        listener_.BodyReadyForCall({});
        return;
    }
    // The socket reads as ready once that many bytes are queued; the kernel
    // widens the receive buffer to hold them.
    const int wanted = stream_.ReadyThreshold(std::min(state_.left, kGatherAtMost));
    if (::setsockopt(stream_.Socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) != 0) {
        listener_.BodyReadyForCall({});
        return;
    }
    state_.readStart = Clock::now();
    deadline_.Arm(state_.readStart + std::min<Clock::duration>(kGatherTime, WaitLimit()), owner);
    stream_.Socket().async_wait(net::socket_base::wait_read, [this, owner](beast::error_code ec) {
        EndWait(ec);
        // Reads by the call take what is there, however little.
        const int one = 1;
        ::setsockopt(stream_.Socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        // A failed or late wait leaves the body to the call's own reads,
        // which meet the same end and report it.
        listener_.BodyReadyForCall({});
    });
}

void RequestBody::ReadChunked(const std::shared_ptr<void> &owner) {
    // A chunked body is read whole (within the body limit) so that the
    // extension is given a body of known length.
    if (Done()) {
        listener_.BodyReadyForCall({});
        return;
    }
    if (data_.size() - state_.used < kReadChunk)
        data_.resize(std::max(data_.size() + kChunkedGrowth, data_.size() * 2));
    auto &body = parser_->get().body();
    body.data = data_.data() + state_.used;
    body.size = data_.size() - state_.used;
    SetDeadline(owner);
    http::async_read_some(stream_, head_, *parser_, [this, owner](beast::error_code ec, std::size_t) {
        EndWait(ec);
        const std::size_t got = (data_.size() - state_.used) - parser_->get().body().size;
        state_.used += got;
        state_.received += got;
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec) {
            listener_.BodyReadyForCall(ec);
            return;
        }
        ReadChunked(owner);
    });
}

void RequestBody::DescribeForCall(CallSetup &setup) const {
    if (state_.chunked) {
        const std::size_t preload = std::min(state_.used, settings_.preloadBytes);
        setup.facts.contentLength = state_.used;
        setup.totalBytes = state_.used;
        setup.preload = const_cast<unsigned char *>(data_.data());
        setup.preloadSize = preload;
        setup.bufferedRest = data_.data() + preload;
        setup.bufferedRestSize = state_.used - preload;
        setup.connectionBodyBytes = 0;
    } else {
        const std::uint64_t length = parser_ ? parser_->content_length().value_or(0) : 0;
        setup.facts.contentLength = length;
        setup.totalBytes = length;
        setup.preload = state_.used > 0 ? const_cast<unsigned char *>(data_.data()) : nullptr;
        setup.preloadSize = state_.used;
        setup.connectionBodyBytes = state_.left;
    }
}

beast::error_code RequestBody::ReadForCall(int fd, void *data, std::size_t size, std::size_t &got) {
    got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, state_.left));
    if (want == 0)
        return {};
    if (head_.size() > 0) {
        // What the head's read brought along comes first.
        got = net::buffer_copy(net::buffer(data, want), head_.data());
        head_.consume(got);
    } else {
        const auto start = Clock::now();
        const beast::error_code ec = stream_.ReceiveSome(fd, data, want, WaitLimit(), got);
        state_.waited += Clock::now() - start;
        if (ec)
            return ec;
    }
    state_.left -= got;
    state_.received += got;
    return {};
}

void RequestBody::Skip(const std::shared_ptr<void> &owner) {
    if (Done()) {
        listener_.BodySkipped({});
        return;
    }
    if (data_.size() < kChunkedGrowth)
        data_.resize(kChunkedGrowth);
    ReadLength(data_.data(), data_.size(), owner, [this, owner](beast::error_code ec, std::size_t) {
        if (ec) {
            listener_.BodySkipped(ec);
            return;
        }
        Skip(owner);
    });
}

} // namespace ostrel::host
