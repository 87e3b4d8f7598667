#include "listen/eviction_report.h"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace ostrel::host {

EvictionReport::EvictionReport(boost::asio::io_context &control, const ConnectionRegistry &registry, std::size_t limit)
    : timer_(control), registry_(registry), limit_(limit) {}

void EvictionReport::Start() {
    Wait();
}

void EvictionReport::Stop() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

void EvictionReport::Wait() {
    timer_.expires_after(kEvery);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec)
            return;
        const EvictionCounts now = self->registry_.Evictions();
        if (now.Total() != self->reported_.Total()) {
            std::fprintf(stderr,
                         "ostrel-host: at the limit of %zu connections, closed %llu idle, %llu in their head and "
                         "%llu slow bodies in the last %lld s\n",
                         self->limit_, static_cast<unsigned long long>(now.idle - self->reported_.idle),
                         static_cast<unsigned long long>(now.head - self->reported_.head),
                         static_cast<unsigned long long>(now.body - self->reported_.body),
                         static_cast<long long>(kEvery.count()));
            self->reported_ = now;
        }
        self->Wait();
    });
}

} // namespace ostrel::host
