#pragma once
// The operator's endpoint, on an address of its own and never on the public
// listeners: GET /healthz (200 while the server serves, 503 once it drains
// or stops) and GET /metrics (the Prometheus text format). It runs on the
// control thread, which carries no client connection, so it answers even
// while every network thread is inside the extension. It holds at most
// kMaxMetricsConnections connections: a new one closes the one that has
// waited longest for its next request.

#include "config/listen_address.h"
#include "listen/host_context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace ostrel::host {

// A few scrapers and health checks, each keeping its connection.
inline constexpr std::size_t kMaxMetricsConnections = 16;

class MetricsSessions;

class MetricsListener : public std::enable_shared_from_this<MetricsListener> {
public:
    // Binds, listens and starts accepting; throws std::runtime_error, naming
    // the address, when it cannot.
    static std::shared_ptr<MetricsListener>
    Open(boost::asio::io_context &control, const boost::asio::ip::tcp::endpoint &endpoint, const HostContext &context);

    MetricsListener(boost::asio::io_context &control, const boost::asio::ip::tcp::endpoint &endpoint,
                    const HostContext &context);

    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    // "metrics on http://ADDR:PORT/metrics" and a line feed.
    std::string ReadyLine() const;
    void Start();
    void Stop();

private:
    void Accept();

    const HostContext &context_;
    std::shared_ptr<MetricsSessions> sessions_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

} // namespace ostrel::host
