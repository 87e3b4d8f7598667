#pragma once
// A total of bytes that all connections share, such as the memory that
// request bodies and held replies wait in, or the temporary disk past it:
// each takes what it is about to use and gives it back once it holds it no
// more. Any thread.

#include <atomic>
#include <cstdint>

namespace ostrel::host {

class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) noexcept : limit_(limit) {}
    ByteBudget(const ByteBudget &) = delete;
    ByteBudget &operator=(const ByteBudget &) = delete;

    // False, and nothing taken, when n more would pass the limit.
    bool Take(std::uint64_t n) noexcept;
    void Give(std::uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::uint64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
    std::uint64_t Limit() const noexcept { return limit_; }
    // What may still be taken; others may take it first.
    std::uint64_t Left() const noexcept;

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

} // namespace ostrel::host
