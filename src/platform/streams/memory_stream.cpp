#include "platform/streams/memory_stream.h"

#include "platform/file_store.h"

#include <algorithm>
#include <cstring>

namespace ostrel::platform {

void TMemoryStream::Reserve(std::size_t capacity) {
    if (capacity <= capacity_)
        return;
    // Uninitialised: the decoder overwrites every byte it asks for.
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0)
        std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

void TMemoryStream::SetSize(std::size_t size) {
    Reserve(size);
    size_ = size;
    position_ = std::min(position_, size_);
}

void TMemoryStream::Write(const void *buffer, std::size_t count) {
    if (count == 0)
        return;
    const std::size_t end = position_ + count;
    if (end > capacity_)
        Reserve(std::max(end, capacity_ + capacity_ / 2));
    std::memcpy(data_.get() + position_, buffer, count);
    position_ = end;
    size_ = std::max(size_, end);
}

void TMemoryStream::Clear() noexcept {
    data_.reset();
    size_ = capacity_ = position_ = 0;
}

void TMemoryStream::SaveToFile(const std::string &fileName, TDurability durability) const {
    StoreFile(fileName, data_.get(), size_, durability);
}

} // namespace ostrel::platform
