#pragma once
// One connection's TLS, as non-blocking steps on the socket's descriptor:
// each step either completes or says whether the socket must become
// readable or writable first. Whoever holds the connection drives it (the
// network thread through the reactor, a call's thread through poll), one
// thread at a time, so the SSL object needs no lock.

#include "transport/tls_context.h"
#include "transport/tls_facts.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace ostrel::host {

class TlsSession {
public:
    enum class Wait { None, Readable, Writable };
    struct Step {
        boost::system::error_code error; // eof once the peer has ended the stream
        Wait wait = Wait::None;          // retry the same step once the socket is so
        std::size_t bytes = 0;
    };

    // When OpenSSL cannot set up the connection, every step fails.
    TlsSession(std::shared_ptr<const TlsCredentials> credentials, int fd);
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // Bytes already read from the socket ahead of the handshake (after a
    // PROXY header, say): OpenSSL reads them before the socket's.
    void TakeReadAhead(const void *data, std::size_t size);

    Step Handshake();
    Step Read(void *data, std::size_t size);
    Step Write(const void *data, std::size_t size);
    // Sends close_notify once, without waiting for the client's.
    void SendCloseNotify() noexcept;
    // Decrypted bytes (or a record) inside OpenSSL that the socket no longer shows.
    bool HasBuffered() const noexcept;

    // Valid once the handshake is done.
    const TlsFacts &Facts() const noexcept { return facts_; }
    // The protocol agreed by ALPN; empty when the client named none.
    std::string_view Alpn() const noexcept;

private:
    Step Outcome(int result, std::size_t bytes);
    // Runs one OpenSSL call (which sets the byte count) to its outcome.
    template <class Op>
    Step Run(Op op);

    struct FreeSsl {
        void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
    };
    std::shared_ptr<const TlsCredentials> credentials_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    TlsFacts facts_;
    bool closeNotifySent_ = false;
    bool readAhead_ = false; // reading from memory before the socket
};

} // namespace ostrel::host
