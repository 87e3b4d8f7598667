#pragma once
// An accepted connection until its protocol is known: the PROXY header of a
// trusted balancer, the TLS handshake, and on a plain connection its first
// bytes, all under the head deadline from the moment of accepting. Then it
// is handed, whole, to the protocol that TLS agreed on (ALPN) or that the
// first bytes begin (the HTTP/2 connection preface, "prior knowledge");
// anything else is HTTP/1.1. The opener knows no protocol's connection: the
// server gives it what starts each. Runs on the connection's network thread.

#include "listen/host_context.h"
#include "transport/connection_stream.h"
#include "transport/deadline_timer.h"
#include "transport/tls_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::host {

enum class Protocol { Http1, Http2 };

// The client connection preface of HTTP/2.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Who is at either end, once a PROXY header has named the client.
struct ConnectionEnds {
    std::string remoteAddr;
    std::uint16_t remotePort = 0;
    std::string localAddr;
    std::uint16_t localPort = 0;
};

// What a protocol takes over: the socket, its TLS session with the
// handshake done (none: plain), the plain bytes read so far (the protocol's
// own first bytes), and the connection's slot in the registry, which the
// protocol's connection rebinds to itself.
struct OpenedConnection {
    explicit OpenedConnection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

    boost::asio::ip::tcp::socket socket;
    std::unique_ptr<TlsSession> tls;
    boost::beast::flat_buffer readAhead;
    ConnectionEnds ends;
    Protocol protocol = Protocol::Http1;
    ConnectionRegistry::Token token;
    std::chrono::steady_clock::time_point headDeadline; // for its first request
};

using ProtocolStarter = std::function<void(OpenedConnection opened)>;

class ConnectionOpener final : public std::enable_shared_from_this<ConnectionOpener>, public RegisteredConnection {
public:
    // With tls, the connection speaks TLS with that certificate. http2: the
    // preface on a plain connection chooses HTTP/2.
    ConnectionOpener(boost::asio::ip::tcp::socket socket, HostContext &context,
                     std::shared_ptr<const TlsCredentials> tls, bool http2, ProtocolStarter start);
    ~ConnectionOpener();

    // Call once, right after construction through make_shared.
    void Start();

    // RegisteredConnection: a connection still opening holds no request.
    void Drain() override;
    void ForceClose() override;
    void Evict() override;

private:
    void ReadProxyHeader();
    void OpenStream();
    // A plain connection: HTTP/2 when its first bytes are the preface.
    void ChoosePlain();
    void ReadFirstBytes();
    void ReadSome();
    void HandOver(Protocol protocol);
    void Close();

    HostContext &context_;
    boost::asio::ip::tcp::socket socket_;
    ConnectionStream stream_;
    DeadlineTimer deadline_;
    boost::beast::flat_buffer buffer_;
    ConnectionEnds ends_;
    const bool http2_;
    ProtocolStarter start_;
    ConnectionRegistry::Token token_;
    std::chrono::steady_clock::time_point headDeadline_;
    bool registered_ = false;
    bool done_ = false; // handed over or closed
    bool handedOver_ = false;
};

} // namespace ostrel::host
