#pragma once
// SIGHUP loads the TLS certificate and key again. Connections keep the pair
// they began with; a new pair that does not load is refused, said so on
// stderr, and the current one stays in use. Heard on the control thread for
// as long as the object lives.

#include "tls_context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace ostrel::host {

class TlsReloadOnHangup {
public:
    TlsReloadOnHangup(boost::asio::io_context &control, TlsContext &tls);
    ~TlsReloadOnHangup();
    TlsReloadOnHangup(const TlsReloadOnHangup &) = delete;
    TlsReloadOnHangup &operator=(const TlsReloadOnHangup &) = delete;

private:
    void Wait();

    boost::asio::signal_set signals_;
    TlsContext &tls_;
};

} // namespace ostrel::host
