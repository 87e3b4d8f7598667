/*
 * Sets up a listening socket, with the options after open and before bind, so that an IPv6
 * wildcard leaves the same port free for an IPv4 listener.
 */
#include "listen/listening_socket.h"

#include <boost/asio/ip/v6_only.hpp>

namespace ostrel::host {

void OpenListeningSocket(boost::asio::ip::tcp::acceptor &acceptor, const boost::asio::ip::tcp::endpoint &endpoint) {
    namespace net = boost::asio;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    if (endpoint.address().is_v6())
        acceptor.set_option(net::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
}

} // namespace ostrel::host
