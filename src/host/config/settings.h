#pragma once
// The server's settings. Defaults are those of the server the extension was
// written for.

#include "config/address_range.h"
#include "config/listen_address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::host {

// Which thread calls HttpExtensionProc (see CallPlacement).
enum class CallMode {
    Auto,    // on the network thread once the extension has shown it hands off
    Threads, // always on the server threads
};

// How serious an event of the error log is; --log-level drops those less
// serious than it asks for.
enum class LogLevel {
    Error,   // something that should work does not: an operator should look
    Warning, // a request or a client failed, or a limit was reached
    Info,    // start, stop, signals, reloads
};

// A listener for clients: plain HTTP, or HTTPS with the TLS certificate.
struct PublicListener {
    ListenAddress address;
    bool tls = false;
};

// The extension's own settings by name, as the operator gave them; the host
// hands each to the extension when it asks and knows none of them.
using ExtensionSettings = std::map<std::string, std::string, std::less<>>;

struct Settings {
    std::string extensionPath; // empty: site/OstrelHelper.dll beside the binary
    // --listen and --tls-listen in the order given; this one when neither is.
    std::vector<PublicListener> listeners{{{"127.0.0.1", 8080}, false}};
    std::string tlsCert; // PEM: the certificate, then its chain
    std::string tlsKey;
    std::string scriptName = "/scripts/OstrelHelper.dll";
    std::string accessLog;                      // empty: none; "-": stdout
    std::string identity;                       // empty: the server's own
    std::optional<ListenAddress> metricsListen; // none: no metrics endpoint
    LogLevel logLevel = LogLevel::Info;

    std::uint64_t maxBodyBytes = 30000000;
    std::size_t preloadBytes = 49152;
    std::size_t maxUrlBytes = 4096;
    std::size_t maxQueryBytes = 2048;
    std::size_t maxHeaderFields = 100;
    std::size_t maxHeadBytes = 16384;

    std::chrono::milliseconds headTimeout{120000};
    std::chrono::milliseconds bodyTimeout{120000};
    std::chrono::milliseconds idleTimeout{120000};
    std::chrono::milliseconds sendTimeout{30000}; // one write of a reply, from its first wait
    std::chrono::milliseconds shutdownTimeout{30000};
    std::chrono::milliseconds drainTime{0}; // after SIGTERM, before the shutdown
    std::uint64_t minBodyBytesPerSecond = 240;
    std::uint64_t minSendBytesPerSecond = 240; // a reply's, after the send timeout's grace
    std::size_t sendBufferBytes = 0; // a connection's kernel send buffer; 0: the system's, which grows as needed

    std::size_t maxConnections = 0;            // 0: from the open-file limit
    std::uint64_t bodyMemoryBytes = 256 << 20; // request bodies held in memory, all connections together
    // Temporary files past that memory, and replies held for slow clients;
    // none: a quarter of what the temporary folder has free at start.
    std::optional<std::uint64_t> temporaryDiskBytes;
    std::size_t ioThreads = 0;            // 0: chosen from the processor count
    std::chrono::microseconds ioPoll{25}; // a network thread's poll before it sleeps; 0: none
    std::size_t serverThreads = 16;
    CallMode callMode = CallMode::Auto;
    bool durableUploads = true; // told to the extension: uploads flushed before they are answered
    ExtensionSettings extensionSettings;

    // HTTP/2: by ALPN under TLS, by its preface on plain listeners.
    bool http2 = true;
    std::uint32_t http2MaxStreams = 100;        // concurrent streams per connection
    std::size_t http2MaxCalls = 32;             // its requests inside the extension at once
    std::uint32_t http2HeaderListBytes = 32768; // names, values and 32 per field
    std::uint32_t http2HpackTableBytes = 4096;  // each direction's header table
    std::uint32_t http2StreamWindowBytes = 16 << 20;
    std::uint32_t http2ConnectionWindowBytes = 16 << 20;
    // Peers whose connections begin with a PROXY header naming the client.
    std::vector<AddressRange> proxyProtocolFrom;
};

} // namespace ostrel::host
