#pragma once
// TLS for the end-to-end tests: certificates made with the openssl command
// for each test, and the client side of a connection for RawClient.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::host::testing {

// A leaf certificate for localhost signed by a test CA; certFile holds the
// leaf followed by the CA (the chain), keyFile the leaf's key.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
    std::string issuer; // as the server variables give it
    std::string subject;
};

enum class KeyKind { Ec, Rsa };

// Writes the files into folder under names starting with `name`; empty
// files on failure (the test then fails on the server's refusal).
TestCertificate MakeTestCertificate(const std::string &folder, const std::string &name, KeyKind key,
                                    const std::string &organisation);

struct ClientTls {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string alpn = "http/1.1"; // protocols in the client's order, split by commas; empty for none
    std::string tls12Ciphers;      // OpenSSL's default when empty
    std::string caFile;            // verify the server against it when set
    SSL_SESSION *resume = nullptr; // offered for resumption when set
    std::string sentFirst;         // plain bytes in the same segment as the ClientHello
};

// The client side of one TLS connection over a connected, blocking socket.
class ClientTlsSession {
public:
    ClientTlsSession(int fd, const ClientTls &options, std::chrono::milliseconds timeout);
    ~ClientTlsSession();
    ClientTlsSession(const ClientTlsSession &) = delete;
    ClientTlsSession &operator=(const ClientTlsSession &) = delete;

    bool Established() const noexcept { return established_; }
    // Why the handshake failed, as OpenSSL tells it.
    const std::string &Failure() const noexcept { return failure_; }
    std::string Alpn() const;
    std::string Version() const;
    bool Resumed() const;
    // The session for resumption by a later connection (caller frees it).
    SSL_SESSION *TakeSession() const;

    bool Send(std::string_view bytes);
    // Decrypted bytes appended to out; false at the end or on failure.
    bool Receive(std::string &out);
    bool HasBuffered() const;
    void SendCloseNotify();

private:
    struct FreeContext {
        void operator()(SSL_CTX *context) const noexcept { SSL_CTX_free(context); }
    };
    struct FreeSsl {
        void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
    };
    std::unique_ptr<SSL_CTX, FreeContext> context_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    bool established_ = false;
    std::string failure_;
};

} // namespace ostrel::host::testing
