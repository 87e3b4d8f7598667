/*
 * Carries one request's facts from its target to its log line. SetTarget, DecodeTarget and
 * MapRoute run in that order, each working on what the one before stored, and Answered records the
 * status that End or Abandon later reports. Whichever of those two comes first sets ended_ and
 * makes the other do nothing, until Reset readies the object for the next request.
 */
#include "exchange/exchange.h"

namespace ostrel::host {

Exchange::Exchange(const ExchangeServices &services, ReplySink &sink)
    : services_(services), sink_(sink), body_(services.bodyMemory, services.temporaryDisk, services.preloadBytes) {}

Exchange::~Exchange() {
    Abandon();
}

TargetProblem Exchange::SetTarget(std::string_view target) {
    request_.rawTarget = target;
    const TargetProblem problem = SplitRequestTarget(target, split_);
    request_.query = split_.query;
    return problem;
}

TargetProblem Exchange::DecodeTarget() {
    return DecodePath(split_.path, decodedPath_);
}

const Route &Exchange::MapRoute(std::string_view scriptName, std::string_view extensionFolder) {
    route_ = RouteRequest(decodedPath_, scriptName);
    if (route_.kind == RouteKind::Extension) {
        pathTranslated_.assign(extensionFolder);
        pathTranslated_ += route_.pathInfo;
        request_.scriptName = route_.scriptName;
        request_.pathInfo = route_.pathInfo;
        // Set only once pathTranslated_ is complete, as appending to it could move the text that a
        // view points to.
        request_.pathTranslated = pathTranslated_;
    }
    return route_;
}

void Exchange::Answered(unsigned status, std::uint64_t replyBodyBytes) noexcept {
    if (ended_)
        return;
    status_ = status;
    replyBodyBytes_ = replyBodyBytes;
}

void Exchange::Abandon() noexcept {
    if (ended_)
        return;
    ended_ = true;
    // Status 0 means that no reply went out, so no protocol is credited with one. Beast writes a
    // version as ten times the major number plus the minor: 11 is HTTP/1.1, 20 is HTTP/2.
    if (status_ != 0 && meter_.Open())
        services_.metrics.AnsweredBy(request_.version >= 20 ? WireProtocol::Http2 : WireProtocol::Http1);
    meter_.End(services_.metrics, status_, bodyBytes_);
}

void Exchange::End() {
    if (ended_)
        return;
    // Abandon sets ended_ and settles the metrics, so only the log line is left to do here.
    Abandon();
    if (!services_.accessLog.Enabled() || status_ == 0)
        return;
    AccessLogEntry entry;
    entry.remoteAddr = request_.remoteAddr;
    entry.when = arrived_;
    entry.status = status_;
    entry.bodyBytes = replyBodyBytes_;
    if (request_.fields) {
        entry.method = request_.method;
        entry.target = request_.rawTarget;
        entry.version = request_.version;
        const auto &fields = *request_.fields;
        if (const auto it = fields.find(boost::beast::http::field::referer); it != fields.end())
            entry.referer = it->value();
        if (const auto it = fields.find(boost::beast::http::field::user_agent); it != fields.end())
            entry.userAgent = it->value();
    }
    services_.accessLog.Write(entry);
}

// Does not end the exchange: End must come first if the old request is to be logged, because its
// status and byte counts are lost here.
void Exchange::Reset() {
    // What the connection says of itself stays; the request's own facts go.
    RequestFacts next;
    next.remoteAddr = request_.remoteAddr;
    next.remotePort = request_.remotePort;
    next.localAddr = request_.localAddr;
    next.localPort = request_.localPort;
    next.tls = request_.tls;
    request_ = next;
    split_ = SplitTarget{};
    route_ = Route{};
    decodedPath_.clear();
    pathTranslated_.clear();
    arrived_ = std::time(nullptr);
    body_.Clear();
    bodyBytes_ = 0;
    status_ = 0;
    replyBodyBytes_ = 0;
    ended_ = false;
}

void Exchange::Idle() {
    Reset();
    body_.Release();
}

} // namespace ostrel::host
