#pragma once
// A connection's byte stream, plain TCP or TLS over it. The network thread
// uses it as an Asio stream (async_read_some, async_write_some, so that
// Beast's parser and asio::async_write drive it); a call's thread reads and
// writes it synchronously on the lent descriptor. Plain streams go straight
// to the socket; TLS streams run the session's non-blocking steps and wait
// for the socket in between, through the reactor or poll() accordingly.

#include "transport/socket_io.h"
#include "transport/tls_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::host {

class ConnectionStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit ConnectionStream(boost::asio::ip::tcp::socket &socket) : socket_(socket) {}
    // Over a session begun elsewhere on the same socket (its handshake
    // done), as an opened connection passes to its protocol; none: plain.
    ConnectionStream(boost::asio::ip::tcp::socket &socket, std::unique_ptr<TlsSession> tls) noexcept
        : socket_(socket), tls_(std::move(tls)) {}

    // Before the first operation.
    void UseTls(std::shared_ptr<const TlsCredentials> credentials);
    // Gives the session up, for the protocol's own stream.
    std::unique_ptr<TlsSession> ReleaseTls() noexcept { return std::move(tls_); }

    // Bytes read off the socket before TLS began, for the handshake.
    void TakeReadAhead(const void *data, std::size_t size) { tls_->TakeReadAhead(data, size); }

    bool Secure() const noexcept { return tls_ != nullptr; }
    const TlsFacts *Tls() const noexcept { return tls_ ? &tls_->Facts() : nullptr; }
    std::string_view Alpn() const noexcept { return tls_ ? tls_->Alpn() : std::string_view(); }
    // Bytes already read from the socket but not yet taken by a read.
    bool HasBuffered() const noexcept { return tls_ && tls_->HasBuffered(); }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket &Socket() noexcept { return socket_; }

    // The number of bytes queued in the kernel at which the socket should
    // read as ready for `bytes` more of the stream: under TLS less what
    // OpenSSL may hold already (the records' overhead only adds bytes).
    int ReadyThreshold(std::uint64_t bytes) const noexcept;

    // Completes at once for a plain stream.
    template <class Handler>
    void AsyncHandshake(Handler &&handler) {
        if (!tls_) {
            Complete(TlsSession::Step{}, [h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                              std::size_t) mutable { h(ec); });
            return;
        }
        Drive([this] { return tls_->Handshake(); },
              [h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable { h(ec); });
    }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers &buffers, Handler &&handler) {
        if (!tls_) {
            socket_.async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        DriveOnFirst<boost::asio::mutable_buffer>(
            buffers, [this](boost::asio::mutable_buffer first) { return tls_->Read(first.data(), first.size()); },
            std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers &buffers, Handler &&handler) {
        if (!tls_) {
            socket_.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        DriveOnFirst<boost::asio::const_buffer>(
            buffers, [this](boost::asio::const_buffer first) { return tls_->Write(first.data(), first.size()); },
            std::forward<Handler>(handler));
    }

    // From a call's thread on the lent descriptor, as in socket_io: what the
    // socket takes now of the pieces from byte `sent` on; every byte of them
    // from byte `from` on; or between 1 and size bytes. Under TLS a record the socket has taken
    // only in part counts as unsent, and the next write must begin with it.
    boost::system::error_code SendNow(int fd, std::span<const SendPiece> pieces, std::size_t &sent);
    boost::system::error_code SendAll(int fd, std::span<const SendPiece> pieces, std::chrono::milliseconds within,
                                      std::size_t from = 0);
    boost::system::error_code ReceiveSome(int fd, void *data, std::size_t size, std::chrono::milliseconds within,
                                          std::size_t &received);

    // Ends the sending direction: close_notify first under TLS.
    void ShutdownSend(boost::system::error_code &ec);

private:
    // Writes records from byte `sent` on until done, failed (ec) or the
    // socket must become ready as returned.
    TlsSession::Wait WriteRecords(std::span<const SendPiece> pieces, std::size_t &sent, boost::system::error_code &ec);

    template <class Buffer, class Buffers>
    static Buffer FirstBuffer(const Buffers &buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const Buffer buffer(*it);
            if (buffer.size() > 0)
                return buffer;
        }
        return Buffer();
    }

    // A read or write of some bytes goes to the first buffer that has room
    // (as the socket's would, it may take fewer than all); none completes at once.
    template <class Buffer, class Buffers, class StepOnBuffer, class Handler>
    void DriveOnFirst(const Buffers &buffers, StepOnBuffer step, Handler &&handler) {
        const Buffer first = FirstBuffer<Buffer>(buffers);
        if (first.size() == 0) {
            Complete(TlsSession::Step{}, std::forward<Handler>(handler));
            return;
        }
        Drive([step, first] { return step(first); }, std::forward<Handler>(handler));
    }

    template <class Handler>
    void Complete(const TlsSession::Step &outcome, Handler &&handler) {
        boost::asio::post(socket_.get_executor(),
                          [h = std::forward<Handler>(handler), outcome]() mutable { h(outcome.error, outcome.bytes); });
    }

    // Runs step until it completes, waiting on the socket as it asks. The
    // handler never runs inside the initiating call: a step that completes
    // at once posts it, one that completes after a wait calls it from the
    // wait's own completion.
    template <class StepFn, class Handler>
    void Drive(StepFn step, Handler &&handler, bool fromCompletion = false) {
        const TlsSession::Step outcome = step();
        if (outcome.wait == TlsSession::Wait::None) {
            if (fromCompletion)
                handler(outcome.error, outcome.bytes);
            else
                Complete(outcome, std::forward<Handler>(handler));
            return;
        }
        const auto wait = outcome.wait == TlsSession::Wait::Readable ? boost::asio::socket_base::wait_read
                                                                     : boost::asio::socket_base::wait_write;
        socket_.async_wait(wait, [this, step = std::move(step),
                                  h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
            if (ec) {
                h(ec, 0);
                return;
            }
            Drive(std::move(step), std::move(h), true);
        });
    }

    boost::asio::ip::tcp::socket &socket_;
    std::unique_ptr<TlsSession> tls_;
};

} // namespace ostrel::host
