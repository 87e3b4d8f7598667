#pragma once
// The running server: network threads, the listeners, the server threads
// that call the extension, and the orderly stop on SIGINT or SIGTERM
// (stop accepting, let requests in flight finish within the shutdown
// timeout, end the extension).

#include "config/settings.h"
#include "exchange/extension_library.h"
#include "ops/access_log.h"
#include "ops/log.h"
#include "threads/thread_identity.h"

#include <optional>

namespace ostrel::host {

class Server {
public:
    Server(const Settings &settings, ExtensionLibrary &extension, std::optional<RequestIdentity> identity,
           const AccessLog &accessLog, const Log &log);

    // Listens, prints the listening lines (and logs the start), serves until
    // a stop signal, then shuts down and calls TerminateExtension. Throws std::runtime_error
    // when an address cannot be bound or the TLS certificate not loaded.
    // When server threads are still inside the extension after the
    // shutdown timeout, the process ends here (exit code 0) without
    // unloading the library under them.
    void Run();

private:
    const Settings &settings_;
    ExtensionLibrary &extension_;
    std::optional<RequestIdentity> identity_;
    const AccessLog &accessLog_;
    const Log &log_;
};

} // namespace ostrel::host
