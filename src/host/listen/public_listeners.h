#pragma once
// The listeners for clients, one per --listen and --tls-listen in the order
// given (one per address where a host name has several), and their ready
// lines. A TLS listener hands each connection the
// certificate current when it was accepted.

#include "config/settings.h"
#include "listen/host_context.h"
#include "listen/listener.h"
#include "threads/network_threads.h"
#include "transport/tls_context.h"

#include <memory>
#include <string>
#include <vector>

namespace ostrel::host {

class PublicListeners {
public:
    // Binds every address; throws std::runtime_error naming the one that
    // cannot be bound. tls may be null when no listener is a TLS one.
    PublicListeners(NetworkThreads &network, const Settings &settings, HostContext &context,
                    const ConnectionStarter &start, const TlsContext *tls);

    void Start();
    void Stop();
    // "listening on http://127.0.0.1:8080/scripts/OstrelHelper.dll/\n" and
    // so on, one line per listener with the port it is bound to.
    std::string ReadyLines(const std::string &scriptName) const;

private:
    std::vector<std::shared_ptr<Listener>> listeners_;
};

} // namespace ostrel::host
