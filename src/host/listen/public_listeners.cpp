/*
 * Turns the configured addresses into bound listeners, all in the constructor, so that a failure
 * to bind shows before any of them accepts a client; Start then sets each one accepting. The
 * registry's removal callback, set once the list is complete, tells every listener still alive
 * that a connection has gone.
 */
#include "listen/public_listeners.h"

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace ostrel::host {

namespace net = boost::asio;

PublicListeners::PublicListeners(NetworkThreads &network, const Settings &settings, HostContext &context,
                                 const ConnectionStarter &start, const TlsContext *tls) {
    for (const PublicListener &wanted : settings.listeners) {
        for (const auto &endpoint : ResolveListenAddress(wanted.address)) {
            try {
                listeners_.push_back(
                    std::make_shared<Listener>(network, endpoint, context, start, wanted.tls ? tls : nullptr));
            } catch (const boost::system::system_error &error) {
                throw std::runtime_error("cannot listen on " +
                                         FormatAuthority(endpoint.address().to_string(), endpoint.port()) + ": " +
                                         error.code().message());
            }
        }
    }
    // Weak, because the callback is handed to the registry: owning pointers in it would keep the
    // listeners alive after this object has let them go.
    std::vector<std::weak_ptr<Listener>> weak(listeners_.begin(), listeners_.end());
    context.registry.OnRemoved([weak = std::move(weak)] {
        for (const auto &listener : weak)
            if (auto alive = listener.lock())
                alive->ConnectionClosed();
    });
}

void PublicListeners::Start() {
    for (const auto &listener : listeners_)
        listener->Start();
}

void PublicListeners::Stop() {
    for (const auto &listener : listeners_)
        listener->Stop();
}

std::string PublicListeners::ReadyLines(const std::string &scriptName) const {
    std::string lines;
    for (const auto &listener : listeners_) {
        // Read from the socket, not the settings: when port 0 was asked for, the system chose one,
        // and the line shows that.
        const auto bound = listener->LocalEndpoint();
        lines += listener->Secure() ? "listening on https://" : "listening on http://";
        lines += FormatAuthority(bound.address().to_string(), bound.port());
        lines += scriptName;
        lines += "/\n";
    }
    return lines;
}

} // namespace ostrel::host
