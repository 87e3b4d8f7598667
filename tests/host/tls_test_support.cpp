/*
 * Makes certificate chains by running the openssl command in a shell, and plays the client end of
 * a TLS connection through OpenSSL. The constructor carries out the whole handshake, so on return
 * the session is either established or holds a failure text. Send, Receive and SendCloseNotify
 * look at that result before they touch the connection. The session frees its context and SSL
 * handle; the socket stays the caller's and is not closed here.
 */
#include "tls_test_support.h"

#include <openssl/err.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>

namespace ostrel::host::testing {
namespace {

// The parentheses let the redirection cover the command as a whole, while one inside it, as in the
// cat call below, still writes its file.
bool Run(const std::string &command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string NewKey(KeyKind key) {
    return key == KeyKind::Ec ? "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1" : "-newkey rsa:2048";
}

// OpenSSL hands out queued errors oldest first, so the loop empties the queue and keeps the
// newest. An empty queue leaves code 0, which still gives a text.
std::string LastError() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    char text[256] = {};
    ERR_error_string_n(last, text, sizeof text);
    return text;
}

} // namespace

TestCertificate MakeTestCertificate(const std::string &folder, const std::string &name, KeyKind key,
                                    const std::string &organisation) {
    const std::string base = folder + "/" + name;
    TestCertificate made;
    made.certFile = base + "-chain.pem";
    made.keyFile = base + "-leaf.key";
    made.caFile = base + "-ca.pem";
    // Issuer and subject repeat the -subj arguments below in another notation: '/O=X/CN=X CA' is
    // "O=X, CN=X CA". Change both together.
    made.issuer = "O=" + organisation + ", CN=" + organisation + " CA";
    made.subject = "O=" + organisation + ", CN=localhost";
    std::ofstream(base + ".ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const bool ok = Run("openssl req -x509 " + NewKey(key) + " -nodes -days 2 -keyout " + base + "-ca.key -out " +
                        made.caFile + " -subj '/O=" + organisation + "/CN=" + organisation + " CA'") &&
                    Run("openssl req " + NewKey(key) + " -nodes -keyout " + made.keyFile + " -out " + base +
                        ".csr -subj '/O=" + organisation + "/CN=localhost'") &&
                    Run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + made.caFile + " -CAkey " + base +
                        "-ca.key -CAcreateserial -extfile " + base + ".ext -out " + base + "-leaf.pem") &&
                    Run("cat " + base + "-leaf.pem " + made.caFile + " > " + made.certFile);
    // A failed step may leave files from the steps before it, so chain and key are both emptied
    // rather than left as half a set.
    if (!ok) {
        std::ofstream(made.certFile, std::ios::trunc);
        std::ofstream(made.keyFile, std::ios::trunc);
    }
    return made;
}

ClientTlsSession::ClientTlsSession(int fd, const ClientTls &options, std::chrono::milliseconds timeout)
    : context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_) {
        failure_ = LastError();
        return;
    }
    SSL_CTX *ctx = context_.get();
    // Old versions are off in the client library too: let the server be the one to refuse them.
    SSL_CTX_set_security_level(ctx, 0);
    // Governs TLS 1.2 and older; the TLS 1.3 suites are set by another call and keep their
    // defaults.
    SSL_CTX_set_cipher_list(ctx, options.tls12Ciphers.empty() ? "DEFAULT:@SECLEVEL=0" : options.tls12Ciphers.c_str());
    SSL_CTX_set_min_proto_version(ctx, options.minVersion);
    SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
    if (!options.caFile.empty()) {
        SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    ssl_.reset(SSL_new(ctx));
    SSL *ssl = ssl_.get();
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (!options.caFile.empty())
        SSL_set1_host(ssl, "localhost");
    // ALPN wants each name behind one byte with its length: "h2,http/1.1" becomes 2, "h2", 8,
    // "http/1.1", 12 bytes in all.
    if (!options.alpn.empty()) {
        std::string wire;
        for (std::string_view rest = options.alpn; !rest.empty();) {
            const std::string_view protocol = rest.substr(0, rest.find(','));
            rest.remove_prefix(std::min(rest.size(), protocol.size() + 1));
            wire += static_cast<char>(protocol.size());
            wire += protocol;
        }
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (options.resume)
        SSL_set_session(ssl, options.resume);
    // Blocking I/O, each wait bounded.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int cork = options.sentFirst.empty() ? 0 : 1;
    if (cork) {
        // Corked, the bytes wait for the ClientHello and leave with it.
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        send(fd, options.sentFirst.data(), options.sentFirst.size(), MSG_NOSIGNAL);
    }
    // Old entries in the thread's queue could otherwise be taken for this handshake's failure.
    ERR_clear_error();
    if (SSL_connect(ssl) == 1)
        established_ = true;
    else
        failure_ = LastError();
    // Clearing the option pushes out what is still held back and lets later writes leave without
    // waiting for a full segment.
    const int uncork = 0;
    if (cork)
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
}

ClientTlsSession::~ClientTlsSession() = default;

std::string ClientTlsSession::Alpn() const {
    const unsigned char *data = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &size);
    return data ? std::string(reinterpret_cast<const char *>(data), size) : std::string();
}

std::string ClientTlsSession::Version() const {
    return SSL_get_version(ssl_.get());
}

bool ClientTlsSession::Resumed() const {
    return SSL_session_reused(ssl_.get()) == 1;
}

// The call adds a reference, which is why the caller has to free it. Under TLS 1.3 tickets arrive
// after the handshake, so a session taken before any Receive may not be resumable.
SSL_SESSION *ClientTlsSession::TakeSession() const {
    return SSL_get1_session(ssl_.get());
}

bool ClientTlsSession::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t sent = 0;
        if (!established_ || SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &sent) != 1)
            return false;
        bytes.remove_prefix(sent);
    }
    return true;
}

// Waits until some bytes are there or the socket's time limit ends the wait; out is left alone on
// failure. The queue is cleared so that the failed read does not colour a later OpenSSL call.
bool ClientTlsSession::Receive(std::string &out) {
    char buffer[65536];
    std::size_t got = 0;
    if (!established_ || SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) != 1) {
        ERR_clear_error();
        return false;
    }
    out.append(buffer, got);
    return true;
}

// Also counts bytes already read from the socket but not yet decrypted, which polling the socket
// would no longer show.
bool ClientTlsSession::HasBuffered() const {
    return SSL_has_pending(ssl_.get()) == 1;
}

// One call sends the close_notify and does not wait for the peer's; the socket stays open.
void ClientTlsSession::SendCloseNotify() {
    if (established_)
        SSL_shutdown(ssl_.get());
}

} // namespace ostrel::host::testing
