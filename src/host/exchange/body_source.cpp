/*
 * Serves a stored body in two steps: Preload hands out the front and Read copies onward from
 * behind it.
 */
#include "exchange/body_source.h"

#include <algorithm>

namespace ostrel::host {

void BodySource::Clear() {
    store_.Clear(preloadBytes_);
    readPos_ = 0;
    lent_ = false;
    end_ = BodyEnd::Complete;
}

void BodySource::Release() {
    store_.Release();
    readPos_ = 0;
    lent_ = false;
    end_ = BodyEnd::Complete;
}

std::size_t BodySource::PreloadSize() const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(store_.Size(), preloadBytes_));
}

unsigned char *BodySource::Preload() {
    const std::size_t size = PreloadSize();
    // With a limit of 100 and a 250-byte body, Read starts at 100 with 150 left.
    readPos_ = size;
    return size > 0 ? store_.Front(size) : nullptr;
}

boost::system::error_code BodySource::Read(void *data, std::size_t size, std::size_t &got) {
    got = 0;
    if (lent_)
        return {};
    got = store_.ReadAt(readPos_, data, size);
    readPos_ += got;
    // Nothing read before the end means the store failed; a zero-size request is no error.
    if (got == 0 && size > 0 && readPos_ < store_.Size())
        return make_error_code(boost::system::errc::io_error);
    return {};
}

} // namespace ostrel::host
