/*
 * Alternates between parsing what the buffer holds and reading more from the socket, until the
 * parser gives a verdict or a read fails. The state lives in a shared object that each pending
 * read keeps alive, and the handler is called once at the end.
 */
#include "transport/proxy_header_reader.h"

#include <memory>
#include <string_view>

namespace ostrel::host {
namespace {

namespace beast = boost::beast;

// Room offered to one read. NeedMore comes only below the parser's length limits, so the buffer
// cannot grow without end here.
constexpr std::size_t kReadChunk = 8192;

// Holds references to the socket and the buffer, which must both outlive the read. It must be
// owned by a shared_ptr, since Step calls shared_from_this.
class ProxyHeaderRead : public std::enable_shared_from_this<ProxyHeaderRead> {
public:
    ProxyHeaderRead(boost::asio::ip::tcp::socket &socket, beast::flat_buffer &buffer, ProxyHeaderHandler handler)
        : socket_(socket), buffer_(buffer), handler_(std::move(handler)) {}

    void Step() {
        const std::string_view bytes(static_cast<const char *>(buffer_.data().data()), buffer_.size());
        const ProxyHeader header = ParseProxyHeader(bytes);
        if (header.status != ProxyHeader::Status::NeedMore) {
            // An invalid header has length 0, so nothing is consumed and the offending bytes stay
            // in the buffer.
            buffer_.consume(header.length);
            handler_({}, header);
            return;
        }
        socket_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                    if (ec) {
                                        self->handler_(ec, ProxyHeader{});
                                        return;
                                    }
                                    self->buffer_.commit(bytes);
                                    self->Step();
                                });
    }

private:
    boost::asio::ip::tcp::socket &socket_;
    beast::flat_buffer &buffer_;
    ProxyHeaderHandler handler_;
};

} // namespace

void AsyncReadProxyHeader(boost::asio::ip::tcp::socket &socket, beast::flat_buffer &buffer,
                          ProxyHeaderHandler handler) {
    // Parses before reading: if the buffer already holds a whole header, the handler runs before
    // this call returns.
    std::make_shared<ProxyHeaderRead>(socket, buffer, std::move(handler))->Step();
}

} // namespace ostrel::host
