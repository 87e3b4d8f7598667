#include "http2/stream.h"

#include <algorithm>
#include <cstring>

namespace ostrel::host {

Http2Stream::Http2Stream(std::int32_t id, const Settings &settings, const ExchangeServices &services, WaitPlaces &waits,
                         CallNews &news, std::thread::id networkThread)
    : pace(settings.sendTimeout, settings.minSendBytesPerSecond), id_(id), settings_(settings), head_(settings),
      reply_(id, services.bodyMemory, services.temporaryDisk, waits, news, settings.sendTimeout, networkThread),
      exchange_(services, reply_) {}

void Http2Stream::ExpectBody(Clock::time_point now) {
    bodySince_ = now;
    lastBodyBytes_ = now;
    const std::uint64_t expected = head_.ContentLength().value_or(settings_.maxBodyBytes);
    exchange_.Body().Store().Expect(static_cast<std::size_t>(std::min<std::uint64_t>(expected, settings_.preloadBytes)),
                                    expected, head_.ContentLength().has_value());
}

unsigned Http2Stream::TakeBody(const std::uint8_t *data, std::size_t size, Clock::time_point now) {
    lastBodyBytes_ = now;
    bodyReceived_ += size;
    exchange_.BodyBytes(size);
    BodyStore &store = exchange_.Body().Store();
    if (store.Size() + size > settings_.maxBodyBytes)
        return 413;
    while (size > 0) {
        unsigned char *at = nullptr;
        std::size_t room = 0;
        if (!store.Room(size, at, room))
            return 500;
        const std::size_t n = std::min(room, size);
        std::memcpy(at, data, n);
        // The temporary disk is full for now.
        if (!store.Commit(n))
            return 503;
        data += n;
        size -= n;
    }
    return 0;
}

Http2Stream::Clock::time_point Http2Stream::BodyDeadline() const {
    // As over HTTP/1.1: the body timeout for each wait, and over the whole
    // body no more than the timeout and what the minimum rate allows for
    // the bytes so far.
    auto deadline = lastBodyBytes_ + settings_.bodyTimeout;
    if (const auto rate = settings_.minBodyBytesPerSecond; rate > 0)
        deadline = std::min(deadline, bodySince_ + settings_.bodyTimeout +
                                          std::chrono::milliseconds(bodyReceived_ * 1000 / rate));
    return deadline;
}

ExtensionCall &Http2Stream::PrepareCall(const CallEnvironment &environment) {
    call_ = std::make_unique<ExtensionCall>(environment);
    call_->Prepare(exchange_);
    return *call_;
}

const ReplyHead &Http2Stream::OwnReply(unsigned ownStatus, std::string_view location) {
    MakeHostReply(ownStatus, location, exchange_.HeadRequest(), ownHead_, first_);
    firstSent_ = 0;
    own_ = true;
    // A body still arriving is not wanted any more.
    exchange_.Body().Release();
    return ownHead_;
}

const Http2ReplyFields &Http2Stream::Fields(const ReplyHead &head) {
    announced_ = head.contentLength;
    fields_.Set(head);
    return fields_;
}

std::size_t Http2Stream::ReadReply(std::uint8_t *buf, std::size_t size, bool &ended, bool &whole) {
    ended = false;
    whole = true;
    std::size_t n = std::min(size, first_.size() - firstSent_);
    std::memcpy(buf, first_.data() + firstSent_, n);
    firstSent_ += n;
    if (n < size && call_)
        n += reply_.Take(buf + n, size - n);
    taken_ += n;
    // All it announced has gone: the call can add nothing, so the stream
    // ends with these bytes, whether the call has ended or not.
    if (announced_ && taken_ >= *announced_) {
        ended = true;
        return n;
    }
    // More may come: from a call that runs, or held past this buffer.
    if (callRunning_ || n == size || Sending())
        return n;
    // A call's reply is whole when nothing was lost and it has the length
    // it announced; one that is not ends with a reset, after its last bytes.
    if (call_ && outcome_ && !own_) {
        const CallOutcome &outcome = *outcome_;
        whole = !outcome.broken && !reply_.Lost() &&
                (!outcome.contentLength || *outcome.contentLength == outcome.bodyBytes);
    }
    ended = whole || n == 0;
    return n;
}

bool Http2Stream::Sending() {
    return firstSent_ < first_.size() || (call_ && reply_.HasBytes());
}

} // namespace ostrel::host
