#pragma once
// Accepts connections while the server runs, each on the next network
// thread. At the connection limit it makes room by closing the connections
// that deserve their slot least, and stops accepting only while every slot
// holds a request being served (the kernel's backlog holds the rest until
// a connection closes).

#include "listen/host_context.h"

#include "threads/network_threads.h"
#include "transport/tls_context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace ostrel::host {

// Takes up an accepted connection, with the certificate to speak TLS with
// (none: plain). The listener knows no protocol.
using ConnectionStarter =
    std::function<void(boost::asio::ip::tcp::socket socket, std::shared_ptr<const TlsCredentials> tls)>;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Binds and listens; throws boost::system::system_error when it cannot.
    // With tls, connections speak TLS with its current certificate.
    Listener(NetworkThreads &network, const boost::asio::ip::tcp::endpoint &endpoint, HostContext &context,
             ConnectionStarter start, const TlsContext *tls = nullptr);

    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    bool Secure() const noexcept { return tls_ != nullptr; }
    void Start();
    void Stop();
    void ConnectionClosed(); // from any thread

private:
    void Accept();
    void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    NetworkThreads &network_;
    HostContext &context_;
    ConnectionStarter start_;
    const TlsContext *tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    bool paused_ = false;
    bool stopped_ = false;
};

} // namespace ostrel::host
