#include "http2/stream_reply.h"

#include <boost/asio/error.hpp>

#include <cstring>
#include <optional>

namespace ostrel::host {

namespace {

// How often a write that waits for room looks whether the connection has
// been cancelled meanwhile (that cancel reaches no stream's lock).
constexpr std::chrono::milliseconds kCancelLook{50};

} // namespace

bool Http2StreamReply::FirstNews() noexcept {
    if (told_)
        return false;
    told_ = true;
    return true;
}

boost::system::error_code Http2StreamReply::Send(const ReplyHead *head, std::span<const SendPiece> body) {
    const auto deadline = std::chrono::steady_clock::now() + sendTimeout_;
    bool tell = false;
    boost::system::error_code ec;
    std::optional<WaitPlaces::Place> place;
    {
        std::unique_lock lock(mutex_);
        while (true) {
            if (cancelled_ || news_.Cancelled()) {
                ec = boost::asio::error::connection_aborted;
                break;
            }
            if (held_.Hold(body, 0)) {
                if (head)
                    head_ = head;
                break;
            }
            // Past what may be held: wait for the client to take some, as
            // long as the send timeout allows the write.
            if (std::this_thread::get_id() == networkThread_ || std::chrono::steady_clock::now() >= deadline) {
                ec = boost::asio::error::timed_out;
                break;
            }
            if (!place)
                place.emplace(waits_.TryTake());
            if (!*place) {
                ec = boost::asio::error::no_buffer_space;
                break;
            }
            waiting_ = true;
            taken_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kCancelLook));
            waiting_ = false;
        }
        if (!ec)
            tell = FirstNews();
    }
    if (tell)
        news_.Tell(streamId_);
    return ec;
}

void Http2StreamReply::CallEnded(const CallOutcome &outcome) {
    // Read before the lock is left: the stream may be gone once the news is out.
    CallNews &news = news_;
    const std::int32_t id = streamId_;
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        outcome_ = outcome;
        tell = FirstNews();
    }
    if (tell)
        news.Tell(id);
}

Http2StreamReply::News Http2StreamReply::TakeNews() {
    std::lock_guard lock(mutex_);
    told_ = false;
    return News{head_, !held_.Empty(), outcome_};
}

std::size_t Http2StreamReply::Take(void *into, std::size_t most) {
    std::lock_guard lock(mutex_);
    auto *out = static_cast<char *>(into);
    std::size_t taken = 0;
    while (taken < most && !held_.Empty()) {
        std::string_view next;
        if (!held_.Next(next)) {
            // The file failed: what is left never comes.
            lost_ = true;
            held_.Release();
            break;
        }
        const std::size_t n = std::min(next.size(), most - taken);
        std::memcpy(out + taken, next.data(), n);
        held_.Sent(n);
        taken += n;
    }
    // All gone: the next bytes may be held in memory again.
    if (held_.Empty())
        held_.Release();
    if (taken > 0 && waiting_)
        taken_.notify_one();
    return taken;
}

bool Http2StreamReply::HasBytes() {
    std::lock_guard lock(mutex_);
    return !held_.Empty();
}

bool Http2StreamReply::Lost() {
    std::lock_guard lock(mutex_);
    return lost_;
}

void Http2StreamReply::Cancel() noexcept {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    held_.Release();
    taken_.notify_one();
}

} // namespace ostrel::host
