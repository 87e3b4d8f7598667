#pragma once
// What every connection shares: settings, the extension, the server
// threads, the access log and the error log, the registry of connections.

#include "config/settings.h"
#include "exchange/body_store.h"
#include "exchange/call_placement.h"
#include "exchange/exchange.h"
#include "exchange/extension_call.h"
#include "listen/connection_registry.h"
#include "ops/access_log.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "ops/upload_failure_log.h"
#include "threads/server_threads.h"
#include "transport/byte_budget.h"
#include "transport/spool_file.h"
#include "transport/wait_places.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

namespace ostrel::host {

struct HostContext {
    HostContext(const Settings &settings, CallEnvironment environment, std::string extensionFolder,
                ServerThreads &serverThreads, const AccessLog &accessLog, const Log &log)
        : settings(settings), placement(settings.callMode, log), environment(std::move(environment)),
          extensionFolder(std::move(extensionFolder)), serverThreads(serverThreads), accessLog(accessLog), log(log),
          bodyMemory(settings.bodyMemoryBytes),
          temporaryDisk(settings.temporaryDiskBytes ? *settings.temporaryDiskBytes : DefaultTemporaryDisk()),
          uploadFailures(log) {
        this->environment.placement = &placement;
        this->environment.metrics = &metrics;
        this->environment.uploadFailures = &uploadFailures;
    }

    const Settings &settings;
    CallPlacement placement;
    CallEnvironment environment;
    std::string extensionFolder; // PATH_TRANSLATED is the path info below it
    ServerThreads &serverThreads;
    const AccessLog &accessLog;
    const Log &log;
    ConnectionRegistry registry;
    ByteBudget bodyMemory;    // request bodies waiting for their call, replies for their client
    ByteBudget temporaryDisk; // what of those the memory did not take
    // Calls waiting for a slow client past what their reply may hold: a few
    // at most, so that the threads the extension writes its replies on (its
    // own workers, or the server threads) stay for other requests.
    WaitPlaces clientWaits{4};
    std::atomic<bool> stopping{false};
    std::atomic<bool> draining{false}; // still serving, but the health check says it is going
    Metrics metrics;
    // What each request's exchange reports to and keeps its body in.
    ExchangeServices exchangeServices{metrics, accessLog, bodyMemory, temporaryDisk, settings.preloadBytes};
    UploadFailureLog uploadFailures;

    // Above this share of the connection limit (in percent) idle and head waits shrink.
    static constexpr std::size_t kHighWaterPercent = 80;
    static constexpr std::chrono::milliseconds kCrowdedIdleTimeout{5000};
    static constexpr std::chrono::milliseconds kCrowdedHeadTimeout{10000};

    bool Crowded() const noexcept { return registry.Count() * 100 >= settings.maxConnections * kHighWaterPercent; }
    std::chrono::milliseconds HeadTimeout() const noexcept {
        return Crowded() ? std::min(settings.headTimeout, kCrowdedHeadTimeout) : settings.headTimeout;
    }
    std::chrono::milliseconds IdleTimeout() const noexcept {
        return Crowded() ? std::min(settings.idleTimeout, kCrowdedIdleTimeout) : settings.idleTimeout;
    }
};

} // namespace ostrel::host
