#include "exchange/growing_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace ostrel::host {

namespace {

std::size_t WholePages(std::size_t size) noexcept {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

GrowingBlock::GrowingBlock(GrowingBlock &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

GrowingBlock &GrowingBlock::operator=(GrowingBlock &&other) noexcept {
    if (this != &other) {
        Free();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool GrowingBlock::Grow(std::size_t size) noexcept {
    if (size <= size_)
        return true;
    const std::size_t pages = WholePages(size);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow pages that mremap moves, and would
    // take the block's next bytes for a race with whoever mapped its new
    // place before: under it the block is copied to a fresh mapping.
    void *grown = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED && data_) {
        std::memcpy(grown, data_, size_);
        ::munmap(data_, size_);
    }
#else
    void *grown = data_ ? ::mremap(data_, size_, pages, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    if (grown == MAP_FAILED)
        return false;
    data_ = static_cast<unsigned char *>(grown);
    size_ = pages;
    return true;
}

void GrowingBlock::Free() noexcept {
    if (data_)
        ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace ostrel::host
