#pragma once
// The first step on a connection from a trusted load balancer: read the
// PROXY header it sends ahead of the client's bytes.

#include "transport/proxy_header.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>

namespace ostrel::host {

using ProxyHeaderHandler = std::function<void(boost::beast::error_code, const ProxyHeader &)>;

// Reads from `socket` into `buffer` until the buffer begins with a whole
// header, which is then consumed; bytes read past it stay in the buffer for
// the request that follows. Completes on the socket's executor: with the
// read's error when the socket fails or is cancelled, otherwise with a
// complete or an invalid header.
void AsyncReadProxyHeader(boost::asio::ip::tcp::socket &socket, boost::beast::flat_buffer &buffer,
                          ProxyHeaderHandler handler);

} // namespace ostrel::host
