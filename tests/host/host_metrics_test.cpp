// The metrics unit, its text form, and the extension's session count.

#include "ops/metrics.h"
#include "ops/metrics_text.h"
#include "ops/session_count.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::host {
namespace {

using namespace std::chrono_literals;

// Drives the metrics units directly, with no host process running. The metrics tests report events
// to a Metrics, take a Snapshot and check its fields or the text RenderMetrics makes of it; the
// session gauge test renders a snapshot it fills in itself. The last test hands
// ExtensionSessionCount a callback that records its calls, so it can tell a fresh read from one
// that never reached the callback. HasLine matches whole lines, so an expected "... 1" is not
// satisfied by a sample of 12.
bool HasLine(const std::string &text, const std::string &line) {
    return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, CountsRequestsByClassAndKeepsTheInFlightGauge) {
    Metrics metrics;
    for (int i = 0; i < 3; ++i)
        metrics.RequestStarted();
    EXPECT_EQ(metrics.Snapshot().requestsInFlight, 3u);
    metrics.RequestEnded(204, 2ms);
    metrics.RequestEnded(404, 30ms);
    metrics.RequestEnded(0, 10s); // no reply: neither a class nor a duration
    const auto s = metrics.Snapshot();
    EXPECT_EQ(s.requestsInFlight, 0u);
    // The index is the status's first digit less one: 204 lands in 1 and 404 in 3.
    EXPECT_EQ(s.repliesByClass[1], 1u);
    EXPECT_EQ(s.repliesByClass[3], 1u);
    EXPECT_EQ(s.durationCount, 2u);
    // 2 ms + 30 ms = 0.032 s; the 10 s of the request without a reply would show here if it were
    // added.
    EXPECT_DOUBLE_EQ(s.durationSeconds, 0.032);
}

TEST(Metrics, RendersThePrometheusTextFormat) {
    Metrics metrics;
    struct Request {
        unsigned status;
        std::chrono::microseconds took;
    };
    // 0.5 ms lies on a bound: a bucket's bound is inclusive.
    for (const Request r : {Request{200, 500us}, Request{200, 700us}, Request{302, 40ms}, Request{500, 9s}}) {
        // Each start is paired with an end, which is why the in-flight gauge is expected at 0
        // below.
        metrics.RequestStarted();
        metrics.RequestEnded(r.status, r.took);
    }
    metrics.RequestBytes(120);
    metrics.ReplyBytes(4096);
    metrics.ConnectionAccepted();
    metrics.ConnectionAccepted();
    metrics.UploadFinished(true);
    metrics.UploadFinished(false);
    metrics.UploadFinished(false);
    // Two queued less one dequeued leaves the gauge at 1.
    metrics.ExtensionQueued();
    metrics.ExtensionQueued();
    metrics.ExtensionDequeued();
    auto snapshot = metrics.Snapshot();
    // Set by hand on the snapshot: the open count of 7 beside 2 accepted shows that the two are
    // rendered from separate values.
    snapshot.connectionsOpen = 7;
    snapshot.evictedIdle = 3;
    snapshot.evictedBody = 1;

    std::string text;
    RenderMetrics(snapshot, text);
    // Buckets are cumulative: 500 us counts from 0.0005, 700 us from 0.001 and 40 ms from 0.05,
    // while 9 s exceeds the 5 s bound and appears only in +Inf. The sum is 0.0005 + 0.0007 + 0.04
    // + 9 = 9.0412.
    for (const char *line : {
             "# TYPE ostrel_host_requests_total counter",
             "ostrel_host_requests_total{code=\"1xx\"} 0",
             "ostrel_host_requests_total{code=\"2xx\"} 2",
             "ostrel_host_requests_total{code=\"3xx\"} 1",
             "ostrel_host_requests_total{code=\"5xx\"} 1",
             "# TYPE ostrel_host_requests_in_flight gauge",
             "ostrel_host_requests_in_flight 0",
             "ostrel_host_connections_open 7",
             "ostrel_host_connections_accepted_total 2",
             "# TYPE ostrel_host_connections_evicted_total counter",
             "ostrel_host_connections_evicted_total{stage=\"idle\"} 3",
             "ostrel_host_connections_evicted_total{stage=\"head\"} 0",
             "ostrel_host_connections_evicted_total{stage=\"body\"} 1",
             "ostrel_host_request_bytes_total 120",
             "ostrel_host_reply_bytes_total 4096",
             "# TYPE ostrel_host_request_duration_seconds histogram",
             "ostrel_host_request_duration_seconds_bucket{le=\"0.0005\"} 1",
             "ostrel_host_request_duration_seconds_bucket{le=\"0.001\"} 2",
             "ostrel_host_request_duration_seconds_bucket{le=\"0.025\"} 2",
             "ostrel_host_request_duration_seconds_bucket{le=\"0.05\"} 3",
             "ostrel_host_request_duration_seconds_bucket{le=\"5\"} 3",
             "ostrel_host_request_duration_seconds_bucket{le=\"+Inf\"} 4",
             "ostrel_host_request_duration_seconds_sum 9.0412",
             "ostrel_host_request_duration_seconds_count 4",
             "ostrel_uploads_stored_total 1",
             "ostrel_uploads_failed_total 2",
             "# TYPE ostrel_extension_requests_queued gauge",
             "ostrel_extension_requests_queued 1",
         })
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    EXPECT_TRUE(text.ends_with("\n"));
    // Every family is described once before its samples.
    EXPECT_EQ(text.find("# HELP ostrel_host_requests_total "), 0u);
}

TEST(Metrics, TheSessionGaugeIsAbsentUnlessTheExtensionCounts) {
    MetricsSnapshot snapshot;
    std::string text;
    RenderMetrics(snapshot, text);
    EXPECT_EQ(text.find("ostrel_rest_sessions_open"), std::string::npos) << text;
    // Zero is a count like any other and must still be rendered; only an unset value leaves the
    // gauge out.
    for (const std::uint64_t open : {0u, 12345u}) {
        snapshot.restSessionsOpen = open;
        RenderMetrics(snapshot, text);
        EXPECT_TRUE(HasLine(text, "# TYPE ostrel_rest_sessions_open gauge")) << text;
        EXPECT_TRUE(HasLine(text, "ostrel_rest_sessions_open " + std::to_string(open))) << text;
    }
}

// What an extension's counting function reads.
struct CountedSessions {
    std::uint64_t open = 0;
    bool fails = false;
    int calls = 0;
    // Static, so that it fits a plain function pointer; the object comes back through the context.
    // On failure the count is left unwritten, and the call is still tallied.
    static BOOL Count(void *context, std::uint64_t *count) noexcept {
        auto &self = *static_cast<CountedSessions *>(context);
        ++self.calls;
        if (self.fails)
            return FALSE;
        *count = self.open;
        return TRUE;
    }
    // The offer points at this object, so it must outlive every read made through it, and later
    // changes to its fields show in the next read.
    OSTREL_SESSION_COUNT Offer() { return {sizeof(OSTREL_SESSION_COUNT), &Count, this}; }
};

TEST(ExtensionSessionCount, TakesOneWellFormedOfferAndReadsItUntilClosed) {
    ExtensionSessionCount count;
    EXPECT_EQ(count.Read(), std::nullopt);

    CountedSessions first, second;
    OSTREL_SESSION_COUNT shortOffer = first.Offer();
    // One byte less than the structure's size is enough for a refusal.
    shortOffer.cbSize = sizeof(OSTREL_SESSION_COUNT) - 1;
    EXPECT_FALSE(count.Offer(shortOffer));
    EXPECT_FALSE(count.Offer({sizeof(OSTREL_SESSION_COUNT), nullptr, &first}));
    EXPECT_EQ(count.Read(), std::nullopt);

    EXPECT_TRUE(count.Offer(first.Offer()));
    EXPECT_FALSE(count.Offer(second.Offer())); // the first holds
    first.open = 3;
    // The value is asked for anew at each read, so the change to 2 below is seen without another
    // offer.
    EXPECT_EQ(count.Read(), 3u);
    first.open = 2;
    EXPECT_EQ(count.Read(), 2u);
    first.fails = true;
    EXPECT_EQ(count.Read(), std::nullopt);
    // The reads that gave 3, 2 and nothing; a refused offer is never called.
    EXPECT_EQ(first.calls, 3);

    count.Close();
    EXPECT_EQ(count.Read(), std::nullopt);
    EXPECT_FALSE(count.Offer(second.Offer())); // not even once it is free again
    EXPECT_EQ(count.Read(), std::nullopt);
    // Still three: after Close a read returns nothing without calling the extension.
    EXPECT_EQ(first.calls, 3);
    EXPECT_EQ(second.calls, 0);
}

} // namespace
} // namespace ostrel::host
