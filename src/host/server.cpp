#include "server.h"

#include "http1/connection.h"
#include "listen/connection_opener.h"
#include "listen/eviction_report.h"
#include "listen/host_context.h"
#include "listen/metrics_listener.h"
#include "listen/public_listeners.h"
#include "ops/signal_action.h"
#include "ops/stop_signals.h"
#include "threads/network_threads.h"
#include "threads/server_threads.h"
#include "transport/tls_reloader.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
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

} // namespace

Server::Server(const Settings &settings, ExtensionLibrary &extension, std::optional<RequestIdentity> identity,
               const AccessLog &accessLog)
    : settings_(settings), extension_(extension), identity_(std::move(identity)), accessLog_(accessLog) {}

void Server::Run() {
    // The certificate first: a server that cannot serve it does not start.
    std::unique_ptr<TlsContext> tls;
    if (!settings_.tlsCert.empty())
        tls = std::make_unique<TlsContext>(settings_.tlsCert, settings_.tlsKey);
    ServerThreads serverThreads(settings_.serverThreads);
    HostContext context(settings_,
                        CallEnvironment{.httpExtensionProc = extension_.HttpExtensionProc(),
                                        .identity = identity_,
                                        .sessionCount = &extension_.SessionCount(),
                                        .cutShortBodies = &extension_.CutShort(),
                                        .durableUploads = settings_.durableUploads},
                        extension_.Path().parent_path().string(), serverThreads, accessLog_);

    // Declared after the context: handlers destroyed with it still reach the registry.
    NetworkThreads network(NetworkThreadCount(settings_.ioThreads), settings_.ioPoll);

    // An accepted connection is opened first; then its protocol takes it.
    const ProtocolStarter startProtocol = [&context](OpenedConnection opened) {
        const auto headDeadline = opened.headDeadline;
        std::make_shared<Http1Connection>(std::move(opened), context)->Start(headDeadline);
    };
    const auto startConnection = [&context, &startProtocol](net::ip::tcp::socket socket,
                                                            std::shared_ptr<const TlsCredentials> credentials) {
        std::make_shared<ConnectionOpener>(std::move(socket), context, std::move(credentials), false, startProtocol)
            ->Start();
    };
    PublicListeners listeners(network, settings_, context, startConnection, tls.get());

    StopSignals stopSignals(network.Control());
    // SIGUSR1, as logrotate sends it once it has moved the access log away.
    const SignalAction logReopen(network.Control(), SIGUSR1, [this] {
        if (const std::string problem = accessLog_.Reopen(); !problem.empty())
            std::fprintf(stderr, "ostrel-host: %s; writing on to the old file\n", problem.c_str());
    });
    // SIGHUP, after a renewal: connections keep the pair they began with, and
    // a pair that does not load leaves the current one in use. Without TLS
    // there is nothing to load, but a reload (systemctl sends SIGHUP) must
    // not end the server.
    std::optional<TlsReloader> tlsReloader;
    if (tls)
        tlsReloader.emplace(*tls, [](const std::optional<std::string> &problem) {
            if (problem)
                std::fprintf(stderr, "ostrel-host: TLS certificate not reloaded, keeping the current one: %s\n",
                             problem->c_str());
            else
                std::fprintf(stderr, "ostrel-host: TLS certificate reloaded\n");
        });
    const SignalAction reload(network.Control(), SIGHUP, [&tlsReloader] {
        if (tlsReloader)
            tlsReloader->Request();
        else
            std::fprintf(stderr, "ostrel-host: no TLS listener, nothing to reload\n");
    });
    std::shared_ptr<MetricsListener> metrics;
    if (settings_.metricsListen)
        metrics = MetricsListener::Open(network.Control(), *settings_.metricsListen, context);

    const auto evictions =
        std::make_shared<EvictionReport>(network.Control(), context.registry, settings_.maxConnections);
    evictions->Start();
    listeners.Start();
    network.Start();

    std::string line = listeners.ReadyLines(settings_.scriptName);
    if (metrics)
        line += metrics->ReadyLine();
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    stopSignals.Wait(settings_.drainTime, context.draining);

    // Stop accepting; idle connections close now, busy ones after their reply.
    const auto deadline = Clock::now() + settings_.shutdownTimeout;
    context.stopping = true;
    listeners.Stop();
    evictions->Stop();
    context.registry.ForEach([](RegisteredConnection &connection) { connection.Drain(); });
    if (!context.registry.WaitUntilEmpty(deadline)) {
        std::fprintf(stderr, "ostrel-host: shutdown timeout reached with requests in flight; closing them\n");
        // The extension's pending I/O on them now fails instead of waiting.
        context.registry.ForEach([](RegisteredConnection &connection) { connection.ForceClose(); });
    }
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1000));
    const bool threadsEnded = serverThreads.Stop(left);
    if (!threadsEnded)
        std::fprintf(stderr, "ostrel-host: server threads still inside the extension after the shutdown timeout\n");

    // The extension's own workers may still report to connections while it
    // ends, so the network keeps running until it has.
    extension_.Terminate();

    context.registry.WaitUntilEmpty(Clock::now() + std::chrono::seconds(1));
    if (metrics)
        metrics->Stop();
    // A network thread may be inside the extension with an inline call.
    const bool networkEnded = network.Stop(std::chrono::milliseconds(1000));
    if (!networkEnded)
        std::fprintf(stderr, "ostrel-host: network threads still inside the extension after the shutdown timeout\n");
    if (!threadsEnded || !networkEnded) {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
}

} // namespace ostrel::host
