#pragma once
// One warning per failed upload, naming its client and the extension's
// reason, for at most kBurst failures in each period; beyond that they are
// only counted, and one line at the end of the period says how many were
// not logged one by one. So a flood of failures costs a few lines, and the
// metrics still count every one.

#include "ops/log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace ostrel::host {

class UploadFailureLog {
public:
    static constexpr std::uint64_t kBurst = 10;
    static constexpr std::chrono::seconds kPeriod{10};

    explicit UploadFailureLog(const Log &log) noexcept : log_(log) {}

    // Any thread.
    void Failed(std::string_view client, std::string_view reason) const noexcept;
    // Ends the period: every kPeriod from one timer, and once at stop.
    void EndPeriod() const noexcept;

private:
    const Log &log_;
    mutable std::atomic<std::uint64_t> inPeriod_{0};
};

} // namespace ostrel::host
