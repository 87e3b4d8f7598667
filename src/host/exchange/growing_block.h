#pragma once
// One piece of memory that grows without a copy: its pages are mapped anew
// in place or moved (mremap), so a body of announced length stays one piece
// for the extension and costs address space, like memory, only as far as
// its bytes have come.

#include <cstddef>

namespace ostrel::host {

class GrowingBlock {
public:
    GrowingBlock() noexcept = default;
    ~GrowingBlock() { Free(); }
    GrowingBlock(GrowingBlock &&other) noexcept;
    GrowingBlock &operator=(GrowingBlock &&other) noexcept;
    GrowingBlock(const GrowingBlock &) = delete;
    GrowingBlock &operator=(const GrowingBlock &) = delete;

    // At least `size` bytes, the first Size() of them kept (they may move);
    // false, and the block as it was, when the system gives no more.
    bool Grow(std::size_t size) noexcept;
    unsigned char *Data() const noexcept { return data_; }
    // Usable bytes: what was asked, rounded up to whole pages.
    std::size_t Size() const noexcept { return size_; }

private:
    void Free() noexcept;

    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace ostrel::host
