#pragma once
// Opens an acceptor the way every listener of the server does: address
// reuse, IPv6 only on an IPv6 address, the system's longest backlog.

#include <boost/asio/ip/tcp.hpp>

namespace ostrel::host {

// Throws boost::system::system_error when it cannot.
void OpenListeningSocket(boost::asio::ip::tcp::acceptor &acceptor, const boost::asio::ip::tcp::endpoint &endpoint);

} // namespace ostrel::host
