#pragma once
// Bytes that grow without filling what they add, for text that is about to
// be written over (a request body read from the network), with a zero byte
// always kept after the contents for parsers that stop at one, and room
// after it for a parser's aligned vector reads (kReadPadding). What a JSON
// reader needs to know of the text is noted as bytes are committed, while
// they are still in the cache, so that it need not pass over it for that.

#include "platform/json/utf8_scan.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace ostrel::platform {

class TTextBuffer {
public:
    // The bytes a reader may find readable past the contents' end: enough
    // for an aligned 16-byte load that holds the zero byte.
    static constexpr std::size_t kReadPadding = 16;

    TTextBuffer() = default;
    explicit TTextBuffer(std::string_view text);
    // Text in memory that another owns, used where it is, for as long as it
    // lasts: `size` bytes at `text`, aligned to 16 bytes, followed by a zero
    // byte and kReadPadding readable bytes in all, which may be written over.
    // It is copied only if more is added.
    static TTextBuffer Borrow(char *text, std::size_t size);
    TTextBuffer(TTextBuffer &&) noexcept;
    TTextBuffer &operator=(TTextBuffer &&) noexcept;
    TTextBuffer(const TTextBuffer &) = delete;
    TTextBuffer &operator=(const TTextBuffer &) = delete;
    ~TTextBuffer() = default;

    std::size_t Size() const noexcept { return size_; }
    bool Empty() const noexcept { return size_ == 0; }
    // Followed by a zero byte and kReadPadding readable bytes in all; never
    // null; aligned to 16 bytes.
    char *Data() noexcept { return borrowed_ ? borrowed_ : bytes_ ? bytes_.get() : empty_; }
    const char *Data() const noexcept { return borrowed_ ? borrowed_ : bytes_ ? bytes_.get() : empty_; }
    std::string_view View() const noexcept { return {Data(), size_}; }
    const TTextTraits &Traits() const noexcept { return traits_; }

    // Room for at least `capacity` bytes without growing again.
    void Reserve(std::size_t capacity);
    // Room for `count` more bytes at the end, not filled: write them at the
    // returned address, then commit as many as were written.
    char *Prepare(std::size_t count);
    void Commit(std::size_t count) noexcept;
    void Append(std::string_view text);

private:
    std::unique_ptr<char[]> bytes_; // capacity_ bytes, then the zero and the padding
    char *borrowed_ = nullptr;      // the text instead of bytes_, not owned
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t prepared_ = 0;
    TTextTraits traits_;
    alignas(16) char empty_[kReadPadding] = {};
};

} // namespace ostrel::platform
