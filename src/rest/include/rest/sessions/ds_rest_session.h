#pragma once
// One REST session: named by three random numbers, ended after it has been
// idle for longer than its duration. Marking it as used takes no lock.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::rest {

enum class TDSSessionStatus : std::uint8_t { Active, Closed, Idle, Terminated, Connected, Expired };

// "%d.%d.%d" of three numbers from 0 to 999999, packed into one integer.
class TDSSessionId {
public:
    static constexpr std::uint32_t kPartLimit = 1000000;

    TDSSessionId() = default;
    TDSSessionId(std::uint32_t a, std::uint32_t b, std::uint32_t c)
        : packed_((std::uint64_t{a} * kPartLimit + b) * kPartLimit + c) {}

    // Only the form that Text() writes: digits without leading zeros.
    static std::optional<TDSSessionId> Parse(std::string_view text);
    std::string Text() const;
    std::uint64_t Packed() const noexcept { return packed_; }
    bool operator==(const TDSSessionId &) const = default;

private:
    std::uint64_t packed_ = 0;
};

class TDSSessionShard;

class TDSRESTSession {
public:
    // The user name is for information only: a session keeps its first
    // kUserNameBytes bytes, so that a flood of long names cannot make every
    // session large.
    static constexpr std::size_t kUserNameBytes = 64;

    TDSRESTSession(TDSSessionId id, std::int64_t durationMs, std::int64_t nowMs, std::string userName);
    TDSRESTSession(const TDSRESTSession &) = delete;
    TDSRESTSession &operator=(const TDSRESTSession &) = delete;

    TDSSessionId Id() const noexcept { return id_; }
    std::string SessionName() const { return id_.Text(); }
    std::int64_t Duration() const noexcept { return duration_; }
    const std::string &UserName() const noexcept { return userName_; }
    std::int64_t LastActivity() const noexcept { return lastActivity_.load(std::memory_order_relaxed); }
    TDSSessionStatus Status() const noexcept { return status_.load(std::memory_order_relaxed); }

    // Idle for longer than its duration at `nowMs`.
    bool IdleTooLong(std::int64_t nowMs) const noexcept { return nowMs - LastActivity() > duration_; }
    // Not closed, terminated or expired, and not idle too long.
    bool IsValid(std::int64_t nowMs) const noexcept;
    // Status Active, last activity now.
    void MarkActivity(std::int64_t nowMs) noexcept;
    // Milliseconds left until it expires if it stays idle.
    std::int64_t ExpiresIn(std::int64_t nowMs) const noexcept { return duration_ - (nowMs - LastActivity()); }
    void SetStatus(TDSSessionStatus status) noexcept { status_.store(status, std::memory_order_relaxed); }

private:
    friend class TDSSessionShard;

    TDSSessionId id_; // given by the table when the session joins it
    const std::int64_t duration_;
    std::atomic<std::int64_t> lastActivity_;
    const std::string userName_;

    // Kept by the table under its lock: the order of use (least recent first)
    // and the order of the next expiry check. Neither link owns anything.
    TDSRESTSession *usePrev_ = nullptr, *useNext_ = nullptr;
    TDSRESTSession *checkPrev_ = nullptr, *checkNext_ = nullptr;
    std::int64_t nextCheck_ = 0;
    std::atomic<TDSSessionStatus> status_{TDSSessionStatus::Active};
    bool used_ = false; // its id has come back since it was opened (table's lock)
};

} // namespace ostrel::rest
