/*
 * Writes a metrics snapshot in the Prometheus text format: for each family a HELP and a TYPE line,
 * followed by its samples. Family writes the two header lines, Sample one value line, and One does
 * both for a family with a single unlabelled sample. RenderMetrics takes its figures from the
 * snapshot alone, so a field that nobody filled in is printed with its default of 0.
 */
#include "ops/metrics_text.h"

#include <charconv>
#include <string_view>

namespace ostrel::host {
namespace {

// The texts go in as given, without escaping, so a help text must hold no line feed or bare
// backslash. The name must be the one its samples use; for a histogram, they add a suffix to it.
void Family(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The labels come complete with their braces, or empty for none. Whole numbers have an overload of
// their own because a double would lose exactness above 2^53.
void Sample(std::string &out, std::string_view name, std::string_view labels, std::uint64_t value) {
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void Sample(std::string &out, std::string_view name, std::string_view labels, double value) {
    char text[64];
    // to_chars ignores the locale, so the decimal separator stays a point, and it writes the
    // shortest text that reads back as the same double.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out += name;
    out += labels;
    out += ' ';
    out.append(text, ec == std::errc{} ? end : text);
    out += '\n';
}

void One(std::string &out, std::string_view name, std::string_view type, std::string_view help, std::uint64_t value) {
    Family(out, name, type, help);
    Sample(out, name, "", value);
}

} // namespace

void RenderMetrics(const MetricsSnapshot &s, std::string &out) {
    out.clear();
    Family(out, "ostrel_host_requests_total", "counter", "Requests answered, by status class of the reply.");
    // Index 0 holds the 1xx replies, so i = 3 is written as code="4xx".
    for (std::size_t i = 0; i < s.repliesByClass.size(); ++i)
        Sample(out, "ostrel_host_requests_total", "{code=\"" + std::to_string(i + 1) + "xx\"}", s.repliesByClass[i]);
    Family(out, "ostrel_host_requests_by_protocol_total", "counter",
           "Requests answered, by the protocol they came by.");
    Sample(out, "ostrel_host_requests_by_protocol_total", "{protocol=\"HTTP/1.1\"}",
           s.repliesByProtocol[static_cast<std::size_t>(WireProtocol::Http1)]);
    Sample(out, "ostrel_host_requests_by_protocol_total", "{protocol=\"HTTP/2\"}",
           s.repliesByProtocol[static_cast<std::size_t>(WireProtocol::Http2)]);
    One(out, "ostrel_host_requests_in_flight", "gauge", "Requests read and not yet answered.", s.requestsInFlight);
    One(out, "ostrel_host_connections_open", "gauge", "Client connections open.", s.connectionsOpen);
    One(out, "ostrel_host_connections_accepted_total", "counter", "Client connections accepted.",
        s.connectionsAccepted);
    // The four stages share one header, which the format allows only once per family, and differ
    // in their label.
    Family(out, "ostrel_host_connections_evicted_total", "counter",
           "Client connections closed to make room at the connection limit, by what they were doing.");
    Sample(out, "ostrel_host_connections_evicted_total", "{stage=\"idle\"}", s.evictedIdle);
    Sample(out, "ostrel_host_connections_evicted_total", "{stage=\"head\"}", s.evictedHead);
    Sample(out, "ostrel_host_connections_evicted_total", "{stage=\"body\"}", s.evictedBody);
    Sample(out, "ostrel_host_connections_evicted_total", "{stage=\"reply\"}", s.evictedReply);
    One(out, "ostrel_host_http2_connections_cut_total", "counter",
        "HTTP/2 connections closed for breaking the protocol or its bounds (floods, rapid resets).",
        s.http2ConnectionsCut);
    One(out, "ostrel_host_request_bytes_total", "counter", "Request body bytes received.", s.requestBytes);
    One(out, "ostrel_host_reply_bytes_total", "counter", "Reply bytes sent, heads included.", s.replyBytes);
    One(out, "ostrel_host_temp_disk_bytes", "gauge",
        "Bytes in temporary files: request bodies past the body memory, replies held for slow clients.",
        s.temporaryDiskBytes);
    One(out, "ostrel_host_temp_disk_limit_bytes", "gauge", "The most the temporary files may take.",
        s.temporaryDiskLimit);
    One(out, "ostrel_host_reply_waits_refused_total", "counter",
        "Replies past what may be held whose client was dropped, since as many calls as may wait for slow "
        "clients already did.",
        s.replyWaitsRefused);

    constexpr std::string_view duration = "ostrel_host_request_duration_seconds";
    Family(out, duration, "histogram", "Time from a request's head to the end of its reply.");
    // The format wants each bucket to include all smaller ones, while the snapshot counts them
    // apart. Buckets of 2, 3 and 0 therefore come out as 2, 5 and 5.
    std::uint64_t cumulative = 0;
    const std::string bucket = std::string(duration) + "_bucket";
    for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
        cumulative += s.durationBuckets[i];
        char bound[32];
        // Fixed notation is asked for because the shortest form of 0.0005 would be 5e-04, which
        // would mix two notations among the le labels.
        const auto [end, ec] = std::to_chars(bound, bound + sizeof bound, kDurationBounds[i], std::chars_format::fixed);
        Sample(out, bucket, "{le=\"" + std::string(bound, ec == std::errc{} ? end : bound) + "\"}", cumulative);
    }
    // The loop stops before the bucket without a bound. durationCount already includes it, and
    // using the same field here and for _count keeps the two equal, as the format demands.
    Sample(out, bucket, "{le=\"+Inf\"}", s.durationCount);
    Sample(out, std::string(duration) + "_sum", "", s.durationSeconds);
    Sample(out, std::string(duration) + "_count", "", s.durationCount);

    One(out, "ostrel_uploads_stored_total", "counter", "Image uploads the extension stored.", s.uploadsStored);
    One(out, "ostrel_uploads_failed_total", "counter", "Image uploads the extension did not store.", s.uploadsFailed);
    One(out, "ostrel_extension_requests_queued", "gauge",
        "Requests the extension has accepted and none of its workers has taken up yet.", s.extensionQueued);
    // Absent rather than 0 for an extension that does not count: 0 would
    // claim that it keeps no session.
    if (s.restSessionsOpen)
        One(out, "ostrel_rest_sessions_open", "gauge", "REST sessions the extension keeps open.", *s.restSessionsOpen);
}

} // namespace ostrel::host
