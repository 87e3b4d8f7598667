/*
 * Logs how many connections were evicted since the last line, by subtracting the registry counts
 * kept from that line.
 */
#include "listen/eviction_report.h"

#include <string>

namespace ostrel::host {

void EvictionReport::Report() {
    const EvictionCounts now = registry_.Evictions();
    if (now.Total() == reported_.Total())
        return;
    log_.Warning("at the limit of " + std::to_string(limit_) + " connections, closed " +
                 std::to_string(now.idle - reported_.idle) + " idle, " + std::to_string(now.head - reported_.head) +
                 " in their head, " + std::to_string(now.body - reported_.body) + " slow bodies and " +
                 std::to_string(now.reply - reported_.reply) + " slow readers in the last " +
                 std::to_string(kEvery.count()) + " s");
    // Kept for the next difference: with 5 idle reported and 8 now, the line says 3 and the next
    // one counts from 8.
    reported_ = now;
}

} // namespace ostrel::host
