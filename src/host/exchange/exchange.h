#pragma once
// One request and its reply, whatever protocol carried it: what the
// extension call, the server variables, the access log and the metrics know
// of it. A protocol keeps one for each request in progress (HTTP/1.1 one per
// connection, reused from request to request), as h2o keeps its protocol-
// neutral request inside each protocol's connection, and as nginx keeps
// connection, request and request body apart.
//
// The protocol fills the request and the body on its network thread, then
// starts the call on it (ExtensionCall::Prepare); the reply leaves through
// the protocol's sink. While the call runs the request is read-only on every
// thread, and the body is the call's (BodySource). The exchange is ended
// (logged and counted) once, by whichever thread the protocol's rules say.

#include "exchange/body_source.h"
#include "exchange/reply_sink.h"
#include "exchange/request_target.h"
#include "exchange/server_variables.h"
#include "ops/access_log.h"
#include "ops/metrics.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ostrel::host {

// What an exchange reports to and keeps its body in; shared by all of them.
struct ExchangeServices {
    Metrics &metrics;
    const AccessLog &accessLog;
    ByteBudget &bodyMemory;
    ByteBudget &temporaryDisk;
    std::size_t preloadBytes = 0;
};

class Exchange {
public:
    Exchange(const ExchangeServices &services, ReplySink &sink);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // --- the request, filled by the protocol before the call. Its text
    // views point into the protocol's head and the exchange's own strings.
    RequestFacts &Request() noexcept { return request_; }
    const RequestFacts &Request() const noexcept { return request_; }
    bool HeadRequest() const noexcept { return request_.method == "HEAD"; }
    // Splits the target (rawTarget and query point into it), then decodes its path.
    TargetProblem SetTarget(std::string_view target);
    TargetProblem DecodeTarget();
    const std::string &DecodedPath() const noexcept { return decodedPath_; }
    // Where the decoded path leads; for the extension, the request's script
    // name, path info and translated path (below the extension folder) too.
    const Route &MapRoute(std::string_view scriptName, std::string_view extensionFolder);
    // When the request arrived, for the access log.
    void Arrived() noexcept { arrived_ = std::time(nullptr); }

    BodySource &Body() noexcept { return body_; }
    ReplySink &Reply() noexcept { return sink_; }

    // --- what it is counted and logged as
    // The first bytes of its head have come: in flight from now on.
    void Begin() noexcept { meter_.Begin(services_.metrics); }
    void HeadBytes(std::size_t n) noexcept { meter_.HeadBytes(n); }
    void BodyBytes(std::uint64_t n) noexcept { bodyBytes_ += n; }
    // Reply bytes as they are sent or held; from whichever thread sends them.
    void ReplyBytes(std::uint64_t n) noexcept { services_.metrics.ReplyBytes(n); }
    // The reply the access log tells of; status 0: none went out.
    void Answered(unsigned status, std::uint64_t replyBodyBytes) noexcept;
    // Once: the access log line (for a reply) and the metrics. Any thread
    // that owns the exchange at the time.
    void End();

    // The connection ended under the request: counted, not logged.
    void Abandon() noexcept;

    // For the next request; storage is kept.
    void Reset();
    // No request: the body's memory goes too (an idle connection).
    void Idle();

private:
    ExchangeServices services_;
    ReplySink &sink_;
    RequestFacts request_;
    SplitTarget split_;
    Route route_;
    std::string decodedPath_;
    std::string pathTranslated_;
    std::time_t arrived_ = 0;
    BodySource body_;
    RequestMeter meter_;
    std::uint64_t bodyBytes_ = 0; // received, for the metrics
    unsigned status_ = 0;
    std::uint64_t replyBodyBytes_ = 0;
    bool ended_ = false;
};

} // namespace ostrel::host
