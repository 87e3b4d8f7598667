#pragma once
// The server side of TLS: an OpenSSL context holding the certificate chain
// and key, TLS 1.2 and 1.3 only, ALPN among the protocols the server speaks
// (in its order of preference), session resumption. A reload
// builds a whole new context and swaps it in only when the new pair is good;
// a connection keeps the context it began with for its whole life. The
// files must be regular files, and a key must need no passphrase.

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::host {

struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One loaded certificate and key, and what the server variables tell of it.
class TlsCredentials {
public:
    // Throws TlsError telling what is wrong with the files. Session ticket
    // keys are taken over from `previous`, so that clients resume across a
    // reload. alpn: the protocols offered, the preferred first.
    TlsCredentials(const std::string &certFile, const std::string &keyFile, const TlsCredentials *previous,
                   const std::vector<std::string> &alpn);

    SSL_CTX *Context() const noexcept { return context_.get(); }
    const std::string &Issuer() const noexcept { return issuer_; }
    const std::string &Subject() const noexcept { return subject_; }
    unsigned KeyBits() const noexcept { return keyBits_; } // of the private key

private:
    struct FreeContext {
        void operator()(SSL_CTX *context) const noexcept { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, FreeContext> context_;
    std::string alpn_; // in the wire format, for the selection callback
    std::string issuer_;
    std::string subject_;
    unsigned keyBits_ = 0;
};

class TlsContext {
public:
    // Throws TlsError when the pair cannot be loaded. alpn: the protocols
    // offered to clients, the preferred first.
    TlsContext(std::string certFile, std::string keyFile, std::vector<std::string> alpn = {"http/1.1"});

    // Loads the files again, on the calling thread (TlsReloader gives it
    // one of its own). On failure the current pair stays in use and the
    // reason is returned.
    std::optional<std::string> Reload();

    // For a new connection. Any thread.
    std::shared_ptr<const TlsCredentials> Current() const;

private:
    const std::string certFile_;
    const std::string keyFile_;
    const std::vector<std::string> alpn_;
    mutable std::mutex mutex_;
    std::shared_ptr<const TlsCredentials> current_;
};

// The cause of this thread's OpenSSL error, as text: the system's reason
// when a system call failed. The queue is cleared.
std::string TakeOpenSslError();

} // namespace ostrel::host
