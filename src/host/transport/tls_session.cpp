/*
 * Turns the results of OpenSSL calls into steps for a caller that does its own waiting on the
 * socket. Handshake, Read and Write each pass one call to Run, which resets the error state, makes
 * the call and has Outcome classify the result. A null ssl_ marks a session that could not be set
 * up, and Outcome turns it into an error. Bytes from TakeReadAhead sit in a memory BIO until Run
 * swaps the socket back in.
 */
#include "transport/tls_session.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <cerrno>

namespace ostrel::host {

TlsSession::TlsSession(std::shared_ptr<const TlsCredentials> credentials, int fd)
    : credentials_(std::move(credentials)), ssl_(SSL_new(credentials_->Context())) {
    if (ssl_ && fd >= 0 && SSL_set_fd(ssl_.get(), fd) == 1)
        SSL_set_accept_state(ssl_.get());
    else
        ssl_.reset();
    ERR_clear_error();
}

TlsSession::Step TlsSession::Outcome(int result, std::size_t bytes) {
    if (!ssl_)
        return {boost::system::errc::make_error_code(boost::system::errc::not_enough_memory), Wait::None, 0};
    if (result == 1)
        return {{}, Wait::None, bytes};
    // SSL_get_error also looks at this thread's error queue, so the queue is cleared only after
    // this call.
    const int error = SSL_get_error(ssl_.get(), result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return {{}, Wait::Readable, 0};
    case SSL_ERROR_WANT_WRITE:
        return {{}, Wait::Writable, 0};
    case SSL_ERROR_ZERO_RETURN:
        return {boost::asio::error::eof, Wait::None, 0};
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        // Run zeroed errno before the call, so a value here comes from this call; zero means the
        // stream ended without a system error.
        if (errno != 0)
            return {{errno, boost::system::system_category()}, Wait::None, 0};
        return {boost::asio::error::eof, Wait::None, 0};
    default: {
        const unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        // A peer that closes the TCP stream without close_notify has just gone.
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return {boost::asio::error::eof, Wait::None, 0};
        return {{static_cast<int>(code), boost::asio::error::get_ssl_category()}, Wait::None, 0};
    }
    }
}

void TlsSession::TakeReadAhead(const void *data, std::size_t size) {
    if (!ssl_ || size == 0)
        return;
    // The bytes come first from memory; once they are used up, Run puts the
    // socket back as the source (SSL_set_fd made it both source and sink).
    BIO *memory = BIO_new(BIO_s_mem());
    if (!memory || BIO_write(memory, data, static_cast<int>(size)) != static_cast<int>(size)) {
        BIO_free(memory);
        // The bytes are already off the socket, so going on without them would corrupt the stream;
        // with no ssl_, later steps fail instead.
        ssl_.reset();
        return;
    }
    BIO_set_mem_eof_return(memory, -1); // empty: retry, not the end
    // ssl_ now owns the memory BIO; the socket's BIO lives on as the write side.
    SSL_set0_rbio(ssl_.get(), memory);
    readAhead_ = true;
}

template <class Op>
TlsSession::Step TlsSession::Run(Op op) {
    while (true) {
        if (!ssl_)
            return Outcome(0, 0);
        ERR_clear_error();
        errno = 0;
        std::size_t bytes = 0;
        const int result = op(bytes);
        const Step step = Outcome(result, bytes);
        // If memory held 3 bytes of a 5-byte record header, the call uses them and wants more with
        // 0 pending. Without the swap, each retry would read the empty memory and never reach the
        // socket.
        if (step.wait == Wait::Readable && readAhead_ && BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) == 0) {
            BIO *socket = SSL_get_wbio(ssl_.get());
            // SSL_set0_rbio consumes a reference, and the write side needs to keep its own.
            BIO_up_ref(socket);
            SSL_set0_rbio(ssl_.get(), socket);
            readAhead_ = false;
            continue;
        }
        return step;
    }
}

TlsSession::Step TlsSession::Handshake() {
    const Step step = Run([this](std::size_t &) { return SSL_do_handshake(ssl_.get()); });
    if (!step.error && step.wait == Wait::None) {
        facts_.keyBits = static_cast<unsigned>(SSL_CIPHER_get_bits(SSL_get_current_cipher(ssl_.get()), nullptr));
        facts_.secretKeyBits = credentials_->KeyBits();
        // Issuer and subject are views into strings that credentials_ keeps alive as long as this
        // session.
        facts_.issuer = credentials_->Issuer();
        facts_.subject = credentials_->Subject();
    }
    return step;
}

TlsSession::Step TlsSession::Read(void *data, std::size_t size) {
    return Run([&](std::size_t &got) { return SSL_read_ex(ssl_.get(), data, size, &got); });
}

TlsSession::Step TlsSession::Write(const void *data, std::size_t size) {
    return Run([&](std::size_t &put) { return SSL_write_ex(ssl_.get(), data, size, &put); });
}

void TlsSession::SendCloseNotify() noexcept {
    if (!ssl_ || closeNotifySent_ || !SSL_is_init_finished(ssl_.get()))
        return;
    // Set before the attempt, so a lost alert is not tried again.
    closeNotifySent_ = true;
    ERR_clear_error();
    // Non-blocking: a full socket buffer loses the alert, which only costs
    // the client the knowledge that the end was meant.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

std::string_view TlsSession::Alpn() const noexcept {
    const unsigned char *name = nullptr;
    unsigned length = 0;
    if (ssl_)
        SSL_get0_alpn_selected(ssl_.get(), &name, &length);
    return name ? std::string_view(reinterpret_cast<const char *>(name), length) : std::string_view();
}

bool TlsSession::HasBuffered() const noexcept {
    // With read-ahead on, one socket read can bring in several records, so a caller that only
    // polls the socket could wait while data is already here.
    return ssl_ && SSL_has_pending(ssl_.get()) == 1;
}

} // namespace ostrel::host
