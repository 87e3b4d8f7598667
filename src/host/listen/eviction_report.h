#pragma once
// Now and then, when connections were closed to make room at the
// connection limit, one line on stderr says how many and of which kind;
// never a line per connection.

#include "listen/connection_registry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace ostrel::host {

class EvictionReport : public std::enable_shared_from_this<EvictionReport> {
public:
    static constexpr std::chrono::seconds kEvery{60};

    EvictionReport(boost::asio::io_context &control, const ConnectionRegistry &registry, std::size_t limit);
    void Start();
    void Stop();

private:
    void Wait();

    boost::asio::steady_timer timer_;
    const ConnectionRegistry &registry_;
    std::size_t limit_;
    EvictionCounts reported_;
};

} // namespace ostrel::host
