// Replaces the global allocation functions of the benchmark program so that
// the memory of one call can be measured. Each block carries its size in a
// header of one maximal alignment.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Sum of the sizes callers asked for in blocks not yet freed; the headers are left out.
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> allocations{0};
// A whole maximal alignment, not just the size field, so the address after the header stays as
// aligned as malloc's own.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void *Allocate(std::size_t size) {
    auto *block = static_cast<unsigned char *>(std::malloc(size + kHeader));
    if (!block)
        throw std::bad_alloc();
    *reinterpret_cast<std::size_t *>(block) = size;
    // Relaxed is enough: this is a plain tally that orders no other data.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the value before the addition, so size is added again to get the total.
    const std::size_t now = held.fetch_add(size) + size;
    std::size_t seen = peak.load();
    // A failed exchange reloads seen. With now 500 and seen 300, another thread storing 600 makes
    // seen 600, and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block + kHeader;
}

void Release(void *p) noexcept {
    // Deleting null is legal, and null has no header to step back to.
    if (!p)
        return;
    auto *block = static_cast<unsigned char *>(p) - kHeader;
    held.fetch_sub(*reinterpret_cast<std::size_t *>(block));
    std::free(block);
}

} // namespace

void *operator new(std::size_t size) {
    return Allocate(size);
}
void *operator new[](std::size_t size) {
    return Allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept {
    Release(p);
}
void operator delete[](void *p) noexcept {
    Release(p);
}
// The size passed in is ignored; the header already holds it.
void operator delete(void *p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    Release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    Release(p);
}

namespace ostrel::bench {

std::size_t HeldBytes() noexcept {
    return held.load();
}
std::size_t PeakHeldBytes() noexcept {
    return peak.load();
}
// Starts from held, not zero, because blocks still alive count towards the next peak.
void ResetPeak() noexcept {
    peak.store(held.load());
}
std::size_t AllocationCount() noexcept {
    return allocations.load(std::memory_order_relaxed);
}

} // namespace ostrel::bench
