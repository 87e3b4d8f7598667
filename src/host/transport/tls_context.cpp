#include "transport/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace ostrel::host {
namespace {

// Forward secret AEAD suites only for TLS 1.2; TLS 1.3 has only such suites.
constexpr const char *kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char *kGroups = "X25519:P-256:P-384";
constexpr std::string_view kSessionContext = "ostrel-host";
// Session tickets: 16 bytes of name, an AES key and an HMAC key.
constexpr std::size_t kTicketKeysSize = 80;

// ALPN: the server's first protocol that the client offers; a client that
// offers only other protocols is refused, as it could not talk to this
// server anyway.
int SelectAlpn(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *offered,
               unsigned offeredLength, void *arg) {
    const auto *ours = static_cast<const std::string *>(arg);
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char *>(ours->data()),
                              static_cast<unsigned>(ours->size()), offered, offeredLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// "C=XX, O=Example, CN=example.org": the name's parts in certificate order.
std::string NameText(const X509_NAME *name) {
    const Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || !name)
        return {};
    const unsigned long flags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0)
        return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

void Check(bool ok, const std::string &what) {
    if (!ok)
        throw TlsError(what + ": " + TakeOpenSslError());
}

// A file for OpenSSL to read, which must be a regular file: a FIFO would
// hold the reader until some writer came, and a device might never end.
Bio OpenPem(const std::string &path, const std::string &refusal) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw TlsError(refusal + ": " + std::generic_category().message(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw TlsError(refusal + ": not a regular file");
    }
    Bio bio(BIO_new_fd(fd, BIO_CLOSE), &BIO_free);
    if (!bio) {
        ::close(fd);
        Check(false, refusal);
    }
    return bio;
}

// Never asks for a passphrase: the server has no one to ask, and a prompt
// would wait on a terminal.
int NoPassphrase(char *, int, int, void *) {
    return 0;
}

// The certificate, then its chain to the end of the file.
void UseCertificateChain(SSL_CTX *ctx, const std::string &certFile) {
    const std::string refusal = "cannot load certificate " + certFile;
    const Bio bio = OpenPem(certFile, refusal);
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassphrase, nullptr),
                                                     &X509_free);
    Check(leaf && SSL_CTX_use_certificate(ctx, leaf.get()) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1, refusal);
    while (X509 *issuer = PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, issuer) != 1) {
            X509_free(issuer);
            Check(false, refusal);
        }
    }
    // The chain ends where no further certificate begins.
    const unsigned long last = ERR_peek_last_error();
    Check(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE, refusal);
    ERR_clear_error();
}

void UsePrivateKey(SSL_CTX *ctx, const std::string &keyFile, const std::string &certFile) {
    const std::string refusal = "cannot load key " + keyFile;
    const Bio bio = OpenPem(keyFile, refusal);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr), &EVP_PKEY_free);
    Check(key != nullptr, refusal);
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        Check(false, mismatch ? "key " + keyFile + " does not match certificate " + certFile : refusal);
    }
}

} // namespace

std::string TakeOpenSslError() {
    // The first error queued is the cause, the later ones the calls that
    // failed for it: a missing file is "No such file or directory", not
    // "SSL routines::system lib".
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0)
        return "unknown error";
    if (ERR_SYSTEM_ERROR(first))
        return std::generic_category().message(static_cast<int>(ERR_GET_REASON(first)));
    std::array<char, 256> text{};
    ERR_error_string_n(first, text.data(), text.size());
    return text.data();
}

TlsCredentials::TlsCredentials(const std::string &certFile, const std::string &keyFile, const TlsCredentials *previous,
                               const std::vector<std::string> &alpn) {
    for (const std::string &protocol : alpn) {
        alpn_ += static_cast<char>(protocol.size());
        alpn_ += protocol;
    }
    ERR_clear_error();
    context_.reset(SSL_CTX_new(TLS_server_method()));
    Check(context_ != nullptr, "cannot create a TLS context");
    SSL_CTX *ctx = context_.get();
    Check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1,
          "cannot limit the TLS versions");
    Check(SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1 && SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
              SSL_CTX_set1_groups_list(ctx, kGroups) == 1,
          "cannot set the cipher list");
    // Renegotiation would start a handshake under an extension call.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Writes go out a record at a time, from whichever buffer is current.
    // An idle connection gives its record buffers (some 34 KiB) back.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // One read takes whatever the socket holds, not a record header first.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, &alpn_);

    // Resumption: tickets (both versions) and the server's session cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    Check(SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>(kSessionContext.data()),
                                         kSessionContext.size()) == 1,
          "cannot set the session context");
    if (previous) {
        std::array<unsigned char, kTicketKeysSize> keys{};
        if (SSL_CTX_get_tlsext_ticket_keys(previous->Context(), keys.data(), keys.size()) == 1)
            SSL_CTX_set_tlsext_ticket_keys(ctx, keys.data(), keys.size());
        OPENSSL_cleanse(keys.data(), keys.size());
    }

    UseCertificateChain(ctx, certFile);
    UsePrivateKey(ctx, keyFile, certFile);
    Check(SSL_CTX_check_private_key(ctx) == 1, "key " + keyFile + " does not match certificate " + certFile);

    const X509 *certificate = SSL_CTX_get0_certificate(ctx);
    issuer_ = NameText(X509_get_issuer_name(certificate));
    subject_ = NameText(X509_get_subject_name(certificate));
    const int bits = EVP_PKEY_get_bits(SSL_CTX_get0_privatekey(ctx));
    keyBits_ = bits > 0 ? static_cast<unsigned>(bits) : 0;
}

TlsContext::TlsContext(std::string certFile, std::string keyFile, std::vector<std::string> alpn)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), alpn_(std::move(alpn)),
      current_(std::make_shared<const TlsCredentials>(certFile_, keyFile_, nullptr, alpn_)) {}

std::optional<std::string> TlsContext::Reload() {
    try {
        auto previous = Current();
        auto next = std::make_shared<const TlsCredentials>(certFile_, keyFile_, previous.get(), alpn_);
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
        return std::nullopt;
    } catch (const TlsError &error) {
        return error.what();
    }
}

std::shared_ptr<const TlsCredentials> TlsContext::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

} // namespace ostrel::host
