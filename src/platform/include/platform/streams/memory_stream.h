#pragma once
// A byte buffer in memory with a position, written to a file in one piece.

#include "platform/file_store.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::platform {

class TMemoryStream {
public:
    TMemoryStream() = default;
    TMemoryStream(TMemoryStream &&) noexcept = default;
    TMemoryStream &operator=(TMemoryStream &&) noexcept = default;
    TMemoryStream(const TMemoryStream &) = delete;
    TMemoryStream &operator=(const TMemoryStream &) = delete;

    std::uint8_t *Memory() noexcept { return data_.get(); }
    const std::uint8_t *Memory() const noexcept { return data_.get(); }
    std::size_t Size() const noexcept { return size_; }
    std::size_t Position() const noexcept { return position_; }
    // Kept within the buffer, so no unwritten bytes can come between.
    void SetPosition(std::size_t position) noexcept { position_ = position < size_ ? position : size_; }

    // Grows (new bytes uninitialised) or shrinks; the position stays within.
    void SetSize(std::size_t size);
    // Writes at the position, growing the buffer as needed, and moves past.
    void Write(const void *buffer, std::size_t count);
    void Clear() noexcept;

    // Replaces the file at `fileName` with the buffer's bytes, as StoreFile
    // does: held exclusively meanwhile, written to a temporary file that takes
    // its place once complete, flushed first unless told otherwise. Raises
    // EFCreateError "Cannot create file "%s". %s" and EWriteError "Stream
    // write error" as StoreFile does.
    void SaveToFile(const std::string &fileName, TDurability durability = TDurability::Flushed) const;

private:
    void Reserve(std::size_t capacity);

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t position_ = 0;
};

} // namespace ostrel::platform
