#include "network_threads.h"

namespace ostrel::host {

NetworkThreads::NetworkThreads(std::size_t count) {
    contexts_.reserve(count);
    guards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

NetworkThreads::~NetworkThreads() {
    Stop();
}

boost::asio::io_context &NetworkThreads::Next() noexcept {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void NetworkThreads::Start() {
    for (auto &context : contexts_)
        threads_.emplace_back([&io = *context] { io.run(); });
}

void NetworkThreads::Stop() {
    guards_.clear();
    for (auto &context : contexts_)
        context->stop();
    for (auto &thread : threads_)
        thread.join();
    threads_.clear();
}

} // namespace ostrel::host
