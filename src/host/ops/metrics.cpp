/*
 * Books the end of a request and copies the counters into a plain struct. The relaxed loads are
 * made one after another, so a snapshot taken under load is not a single instant, and its figures
 * can differ by what happened in between.
 */
#include "ops/metrics.h"

#include <algorithm>

namespace ostrel::host {

void Metrics::RequestEnded(unsigned status, Clock::duration took) noexcept {
    Sub(inFlight_, 1);
    // The request has left the in-flight gauge by now; a status outside 100 to 599 would index
    // past the five classes.
    if (status < 100 || status >= 600)
        return;
    Add(repliesByClass_[status / 100 - 1], 1);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    // A bound belongs to its own bucket: 0.005 s lands at index 3, 0.006 s at index 4, and 7 s at
    // index 12, the one without a bound.
    const auto bucket = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
    Add(durationBuckets_[static_cast<std::size_t>(bucket - kDurationBounds.begin())], 1);
    Add(durationNanoseconds_, static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)));
}

MetricsSnapshot Metrics::Snapshot() const noexcept {
    MetricsSnapshot out;
    for (std::size_t i = 0; i < repliesByClass_.size(); ++i)
        out.repliesByClass[i] = Get(repliesByClass_[i]);
    for (std::size_t i = 0; i < repliesByProtocol_.size(); ++i)
        out.repliesByProtocol[i] = Get(repliesByProtocol_[i]);
    out.http2ConnectionsCut = Get(http2ConnectionsCut_);
    out.requestsInFlight = Get(inFlight_);
    out.connectionsAccepted = Get(connectionsAccepted_);
    out.requestBytes = Get(requestBytes_);
    out.replyBytes = Get(replyBytes_);
    for (std::size_t i = 0; i < durationBuckets_.size(); ++i) {
        out.durationBuckets[i] = Get(durationBuckets_[i]);
        // Summed from the values just loaded, so the count matches the buckets of this snapshot.
        out.durationCount += out.durationBuckets[i];
    }
    out.durationSeconds = static_cast<double>(Get(durationNanoseconds_)) / 1e9;
    out.uploadsStored = Get(uploadsStored_);
    out.uploadsFailed = Get(uploadsFailed_);
    out.extensionQueued = Get(extensionQueued_);
    return out;
}

} // namespace ostrel::host
