#pragma once
// Whether the extension takes requests whose clients ended before their
// bodies did (HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES): asked for by a call on
// any thread, read by a connection's network thread when a body ends early.
// Once taken it stays so; a body that ends early before then is dropped.

#include <atomic>

namespace ostrel::host {

class CutShortBodies {
public:
    void Take() noexcept { taken_.store(true, std::memory_order_relaxed); }
    bool Taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> taken_{false};
};

} // namespace ostrel::host
