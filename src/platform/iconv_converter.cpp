/*
 * Converts text between encodings through iconv, putting a replacement where input cannot be
 * converted. An iconv handle carries state between calls, so one converter serves one call at a
 * time; the pool lends each caller its own and holds its lock only while taking or returning it.
 */
#include "platform/iconv_converter.h"

#include <cerrno>
#include <stdexcept>

namespace ostrel::platform {

IconvConverter::IconvConverter(const char *to, const char *from) : handle_(iconv_open(to, from)) {
    if (handle_ == reinterpret_cast<iconv_t>(-1)) // NOLINT(performance-no-int-to-ptr): iconv_open's failure value
        throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
}

IconvConverter::~IconvConverter() {
    iconv_close(handle_);
}

std::string IconvConverter::Convert(std::string_view input, std::size_t unitBytes, std::string_view replacement) const {
    // Resets the shift state an earlier conversion may have left in the reused handle.
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    std::string out(input.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(input.data());
    std::size_t inLeft = input.size();
    char *outPtr = out.data();
    std::size_t outLeft = out.size();

    // Resizing may move the buffer, so the write position is rebuilt from the bytes used. The size
    // at least doubles: 56 becomes 112.
    auto grow = [&](std::size_t atLeast) {
        std::size_t used = out.size() - outLeft;
        out.resize(out.size() + std::max(atLeast, out.size()));
        outPtr = out.data() + used;
        outLeft = out.size() - used;
    };

    while (inLeft > 0) {
        if (iconv(handle_, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            break;
        // iconv has already advanced both positions past what it converted, so the next round
        // resumes there.
        if (errno == E2BIG) {
            grow(64);
            continue;
        }
        // EILSEQ or a truncated sequence at the end: replace one unit and go on.
        if (outLeft < replacement.size())
            grow(replacement.size());
        outPtr = std::copy(replacement.begin(), replacement.end(), outPtr);
        outLeft -= replacement.size();
        // With two-byte units and one byte left, only that byte is skipped, so inLeft cannot wrap
        // below zero.
        std::size_t skip = std::min(unitBytes, inLeft);
        in += skip;
        inLeft -= skip;
    }
    out.resize(out.size() - outLeft);
    return out;
}

} // namespace ostrel::platform

namespace ostrel::platform {

IconvConverterPool::IconvConverterPool(const char *to, const char *from) : to_(to), from_(from) {
    idle_.push_back(std::make_unique<IconvConverter>(to, from));
}

std::string IconvConverterPool::Convert(std::string_view input, std::size_t unitBytes, std::string_view replacement) {
    std::unique_ptr<IconvConverter> converter;
    {
        std::lock_guard guard(lock_);
        if (!idle_.empty()) {
            converter = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // Another thread holds every open one: open one more; its module is loaded already.
    if (!converter)
        converter = std::make_unique<IconvConverter>(to_, from_);
    // Runs unlocked; if it throws, the converter is closed instead of returned.
    std::string output = converter->Convert(input, unitBytes, replacement);
    std::lock_guard guard(lock_);
    idle_.push_back(std::move(converter));
    return output;
}

void IconvConverterPool::Release() {
    // Declared before the guard, so the handles close after the lock is released. Converters still
    // lent out return to the pool later.
    std::vector<std::unique_ptr<IconvConverter>> closed;
    std::lock_guard guard(lock_);
    closed.swap(idle_);
}

} // namespace ostrel::platform
