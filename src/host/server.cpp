#include "server.h"

#include "config/options.h"
#include "config/version.h"
#include "http1/connection.h"
#include "http2/connection.h"
#include "listen/connection_opener.h"
#include "listen/eviction_report.h"
#include "listen/host_context.h"
#include "listen/metrics_listener.h"
#include "listen/public_listeners.h"
#include "ops/periodic_timer.h"
#include "ops/signal_action.h"
#include "ops/stop_signals.h"
#include "threads/network_threads.h"
#include "threads/server_threads.h"
#include "transport/spool_file.h"
#include "transport/tls_reloader.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrel::host {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The extension's own threads do most of a request's work. Network threads
// beyond their share of it only sleep and wake more often, which costs more
// processor time and latency than it spreads.
std::size_t NetworkThreadCount(std::size_t setting) {
    if (setting > 0)
        return setting;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>((cores + 3) / 4, 1, 8);
}

// "ostrel-host 1.0.0 started: extension …; listening on …; …" with the
// limits worked out at start.
std::string StartLine(const Settings &settings, const ExtensionLibrary &extension, std::string ready,
                      std::size_t networkThreads) {
    std::string line = "ostrel-host " + std::string(kVersion) + " started: extension " + extension.Path().string();
    if (!extension.Description().empty())
        line += " (" + extension.Description() + ")";
    // The ready lines, one clause each.
    for (std::size_t end = ready.find('\n'); end != std::string::npos; end = ready.find('\n')) {
        line += "; " + ready.substr(0, end);
        ready.erase(0, end + 1);
    }
    line += "; at most " + std::to_string(settings.maxConnections) + " connections, " + std::to_string(networkThreads) +
            " network threads, " + std::to_string(settings.serverThreads) + " server threads, " +
            std::to_string(settings.bodyMemoryBytes) + " bytes of body memory, " +
            std::to_string(settings.temporaryDiskBytes.value_or(0)) + " bytes of temporary disk in " +
            TemporaryFolder() + ", bodies up to " + std::to_string(settings.maxBodyBytes) + " bytes";
    return line;
}

} // namespace

Server::Server(const Settings &settings, ExtensionLibrary &extension, std::optional<RequestIdentity> identity,
               const AccessLog &accessLog, const Log &log)
    : settings_(settings), extension_(extension), identity_(std::move(identity)), accessLog_(accessLog), log_(log) {}

void Server::Run() {
    // The certificate first: a server that cannot serve it does not start.
    std::unique_ptr<TlsContext> tls;
    if (!settings_.tlsCert.empty())
        tls = std::make_unique<TlsContext>(settings_.tlsCert, settings_.tlsKey,
                                           settings_.http2 ? std::vector<std::string>{"h2", "http/1.1"}
                                                           : std::vector<std::string>{"http/1.1"});
    ServerThreads serverThreads(settings_.serverThreads);
    HostContext context(settings_,
                        CallEnvironment{.httpExtensionProc = extension_.HttpExtensionProc(),
                                        .identity = identity_,
                                        .sessionCount = &extension_.SessionCount(),
                                        .cutShortBodies = &extension_.CutShort(),
                                        .durableUploads = settings_.durableUploads,
                                        .extensionSettings = &settings_.extensionSettings},
                        extension_.Path().parent_path().string(), serverThreads, accessLog_, log_);

    // Declared after the context: handlers destroyed with it still reach the registry.
    const std::size_t networkThreads = NetworkThreadCount(settings_.ioThreads);
    NetworkThreads network(networkThreads, settings_.ioPoll);

    // An accepted connection is opened first; then its protocol takes it.
    const ProtocolStarter startProtocol = [&context](OpenedConnection opened) {
        const auto headDeadline = opened.headDeadline;
        if (opened.protocol == Protocol::Http2)
            std::make_shared<Http2Connection>(std::move(opened), context)->Start(headDeadline);
        else
            std::make_shared<Http1Connection>(std::move(opened), context)->Start(headDeadline);
    };
    const auto startConnection = [this, &context, &startProtocol](net::ip::tcp::socket socket,
                                                                  std::shared_ptr<const TlsCredentials> credentials) {
        std::make_shared<ConnectionOpener>(std::move(socket), context, std::move(credentials), settings_.http2,
                                           startProtocol)
            ->Start();
    };
    PublicListeners listeners(network, settings_, context, startConnection, tls.get());

    StopSignals stopSignals(network.Control(), log_);
    // SIGUSR1, as logrotate sends it once it has moved the access log away.
    const SignalAction logReopen(network.Control(), SIGUSR1, [this] {
        if (const std::string problem = accessLog_.Reopen(); !problem.empty())
            log_.Error("SIGUSR1: " + problem + "; writing on to the old file");
        else if (accessLog_.Enabled())
            log_.Info("SIGUSR1: access log reopened");
    });
    // SIGHUP, after a renewal: connections keep the pair they began with, and
    // a pair that does not load leaves the current one in use. Without TLS
    // there is nothing to load, but a reload (systemctl sends SIGHUP) must
    // not end the server.
    std::optional<TlsReloader> tlsReloader;
    if (tls)
        tlsReloader.emplace(*tls, [this](const std::optional<std::string> &problem) {
            if (problem)
                log_.Error("SIGHUP: TLS certificate not reloaded, keeping the current one: " + *problem);
            else
                log_.Info("SIGHUP: TLS certificate reloaded from " + settings_.tlsCert + " and " + settings_.tlsKey);
        });
    const SignalAction reload(network.Control(), SIGHUP, [this, &tlsReloader] {
        if (tlsReloader)
            tlsReloader->Request();
        else
            log_.Info("SIGHUP: no TLS listener, nothing to reload");
    });
    std::vector<std::shared_ptr<MetricsListener>> metrics;
    if (settings_.metricsListen)
        for (const auto &endpoint : ResolveListenAddress(*settings_.metricsListen))
            metrics.push_back(MetricsListener::Open(network.Control(), endpoint, context));

    EvictionReport evictions(context.registry, settings_.maxConnections, log_);
    const auto evictionTimer = std::make_shared<PeriodicTimer>(network.Control(), EvictionReport::kEvery,
                                                               [&evictions] { evictions.Report(); });
    const auto uploadTimer = std::make_shared<PeriodicTimer>(
        network.Control(), UploadFailureLog::kPeriod, [&uploads = context.uploadFailures] { uploads.EndPeriod(); });
    evictionTimer->Start();
    uploadTimer->Start();
    listeners.Start();
    network.Start();

    std::string ready = listeners.ReadyLines(settings_.scriptName);
    for (const auto &listener : metrics)
        ready += listener->ReadyLine();
    std::fputs(ready.c_str(), stdout);
    std::fflush(stdout);
    log_.Info(StartLine(settings_, extension_, std::move(ready), networkThreads));

    const std::string_view stopSignal = stopSignals.Wait(settings_.drainTime, context.draining);

    // Stop accepting; idle connections close now, busy ones after their reply.
    const auto deadline = Clock::now() + settings_.shutdownTimeout;
    context.stopping = true;
    listeners.Stop();
    evictionTimer->Stop();
    uploadTimer->Stop();
    log_.Info(std::string(stopSignal) + ": stopping; " + std::to_string(context.registry.Count()) +
              " connections open, waiting up to " + SecondsText(settings_.shutdownTimeout) +
              " s for requests in flight");
    context.registry.ForEach([](RegisteredConnection &connection) { connection.Drain(); });
    if (!context.registry.WaitUntilEmpty(deadline)) {
        log_.Warning("shutdown timeout reached with requests in flight; closing them");
        // The extension's pending I/O on them now fails instead of waiting.
        context.registry.ForEach([](RegisteredConnection &connection) { connection.ForceClose(); });
    }
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1000));
    const bool threadsEnded = serverThreads.Stop(left);
    if (!threadsEnded)
        log_.Warning("server threads still inside the extension after the shutdown timeout");

    // The extension's own workers may still report to connections while it
    // ends, so the network keeps running until it has.
    extension_.Terminate();
    context.uploadFailures.EndPeriod();

    context.registry.WaitUntilEmpty(Clock::now() + std::chrono::seconds(1));
    for (const auto &listener : metrics)
        listener->Stop();
    // A network thread may be inside the extension with an inline call.
    const bool networkEnded = network.Stop(std::chrono::milliseconds(1000));
    if (!networkEnded)
        log_.Warning("network threads still inside the extension after the shutdown timeout");
    if (!threadsEnded || !networkEnded) {
        log_.Warning("stopped without unloading the extension");
        std::fflush(stdout);
        _exit(0);
    }
    log_.Info("stopped");
}

} // namespace ostrel::host
