#include "platform/streams/text_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ostrel::platform {

TTextBuffer::TTextBuffer(std::string_view text) {
    Append(text);
}

TTextBuffer TTextBuffer::Borrow(char *text, std::size_t size) {
    TTextBuffer buffer;
    if (size == 0)
        return buffer;
    buffer.borrowed_ = text;
    buffer.size_ = size;
    buffer.capacity_ = size;
    buffer.traits_ = ScanTextTraits(std::string_view(text, size));
    return buffer;
}

TTextBuffer::TTextBuffer(TTextBuffer &&other) noexcept
    : bytes_(std::move(other.bytes_)), borrowed_(std::exchange(other.borrowed_, nullptr)),
      size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)),
      prepared_(std::exchange(other.prepared_, 0)), traits_(std::exchange(other.traits_, {})) {}

TTextBuffer &TTextBuffer::operator=(TTextBuffer &&other) noexcept {
    bytes_ = std::move(other.bytes_);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    prepared_ = std::exchange(other.prepared_, 0);
    traits_ = std::exchange(other.traits_, {});
    return *this;
}

void TTextBuffer::Reserve(std::size_t capacity) {
    if (capacity <= capacity_)
        return;
    // new[] gives 16-byte alignment, as the aligned reads need.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity + kReadPadding);
    if (size_ != 0)
        std::memcpy(grown.get(), Data(), size_);
    grown[size_] = '\0';
    bytes_ = std::move(grown);
    borrowed_ = nullptr;
    capacity_ = capacity;
}

char *TTextBuffer::Prepare(std::size_t count) {
    if (borrowed_ || count > capacity_ - size_)
        Reserve(std::max(size_ + count, capacity_ * 2));
    prepared_ = count;
    return bytes_.get() + size_;
}

void TTextBuffer::Commit(std::size_t count) noexcept {
    const std::size_t added = std::min(count, prepared_);
    if (added != 0 && (traits_.ascii || !traits_.backslash)) {
        const TTextTraits piece = ScanTextTraits(std::string_view(bytes_.get() + size_, added));
        traits_.ascii = traits_.ascii && piece.ascii;
        traits_.backslash = traits_.backslash || piece.backslash;
    }
    size_ += added;
    prepared_ = 0;
    if (bytes_)
        bytes_[size_] = '\0';
}

void TTextBuffer::Append(std::string_view text) {
    if (text.empty())
        return;
    std::memcpy(Prepare(text.size()), text.data(), text.size());
    Commit(text.size());
}

} // namespace ostrel::platform
