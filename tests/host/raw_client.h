#pragma once
// A plain TCP client for the end-to-end tests: sends bytes exactly as
// given (so that malformed requests can be sent) and reads responses with
// Beast's response parser, always with a time limit.

#include "tls_test_support.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host::testing {

struct Response {
    unsigned status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string Header(const std::string &lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool HasHeader(const std::string &lowerName) const { return headers.count(lowerName) != 0; }
};

class RawClient {
public:
    // source: the loopback address to connect from (127.0.0.1 when empty).
    explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       const std::string &source = {});
    // Over TLS: connected once the handshake has succeeded.
    RawClient(std::uint16_t port, const ClientTls &tls, std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::string &source = {});
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Connected() const noexcept { return fd_ >= 0 && (!tls_ || tls_->Established()); }
    // The TLS side when made with ClientTls.
    ClientTlsSession *Tls() const noexcept { return tls_.get(); }
    std::uint16_t LocalPort() const;

    // Reads as a slow client does from now on: with a kernel receive buffer
    // of about `bufferBytes`, so that the server has to wait, and a pause
    // before each receive of at most `most` bytes.
    void ReadSlowly(int bufferBytes, std::chrono::milliseconds pause, std::size_t most = 65536);
    // False when the connection refused the bytes (closed).
    bool Send(std::string_view bytes);
    void ShutdownWrite();
    void Close();

    // One response; nullopt on timeout, a closed connection or bad bytes.
    // headRequest: the response has no body whatever it announces.
    std::optional<Response> Read(bool headRequest = false);
    // True when the server closed the connection with no further bytes.
    bool ClosedByPeer();
    // Everything until the server closes (or the timeout).
    std::string ReadToEnd();
    // Bytes until at least `count` have arrived (or the timeout).
    std::string ReadSome(std::size_t count);
    // Bytes until `marker` is among them (or the timeout, or the end).
    std::string ReadUntil(std::string_view marker);

private:
    // Appends received bytes to pending_; false on timeout or end.
    bool Receive();

    int fd_ = -1;
    std::unique_ptr<ClientTlsSession> tls_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds pause_{0}; // before each receive
    std::size_t most_ = 65536;           // bytes of one receive at most
    std::string pending_;
    bool eof_ = false;
};

// Sends one request on a new connection and reads one response.
std::optional<Response> RoundTrip(std::uint16_t port, std::string_view request, bool headRequest = false);
std::optional<Response> RoundTrip(std::uint16_t port, const ClientTls &tls, std::string_view request);

// "GET <target> HTTP/1.1" with Host and the given extra header lines.
std::string Get(std::string_view target, std::string_view extraHeaders = "", std::string_view method = "GET");

} // namespace ostrel::host::testing
