#pragma once
// Now and then, when connections were closed to make room at the
// connection limit, one warning says how many and of which kind; never a
// line per connection.

#include "listen/connection_registry.h"
#include "ops/log.h"

#include <chrono>
#include <cstddef>

namespace ostrel::host {

class EvictionReport {
public:
    static constexpr std::chrono::seconds kEvery{60};

    EvictionReport(const ConnectionRegistry &registry, std::size_t limit, const Log &log) noexcept
        : registry_(registry), limit_(limit), log_(log) {}
    // Every kEvery, from one timer: the line for the evictions since the last.
    void Report();

private:
    const ConnectionRegistry &registry_;
    std::size_t limit_;
    const Log &log_;
    EvictionCounts reported_;
};

} // namespace ostrel::host
