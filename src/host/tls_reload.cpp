#include "tls_reload.h"

#include <csignal>
#include <cstdio>

namespace ostrel::host {

TlsReloadOnHangup::TlsReloadOnHangup(boost::asio::io_context &control, TlsContext &tls)
    : signals_(control, SIGHUP), tls_(tls) {
    Wait();
}

TlsReloadOnHangup::~TlsReloadOnHangup() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
}

void TlsReloadOnHangup::Wait() {
    signals_.async_wait([this](boost::system::error_code ec, int) {
        if (ec)
            return; // cancelled: this may be gone
        if (const auto problem = tls_.Reload())
            std::fprintf(stderr, "ostrel-host: TLS certificate not reloaded, keeping the current one: %s\n",
                         problem->c_str());
        else
            std::fprintf(stderr, "ostrel-host: TLS certificate reloaded\n");
        Wait();
    });
}

} // namespace ostrel::host
