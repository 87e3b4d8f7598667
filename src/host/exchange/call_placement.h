#pragma once
// Which thread calls HttpExtensionProc. The network thread that read the
// request can call it without a hand-off, which is sound while the
// extension only queues the request and returns HSE_STATUS_PENDING at
// once; an extension that works on the calling thread (direct mode) would
// hold every connection of that network thread meanwhile. So calls start
// on the server threads; once the extension has handed enough requests
// off, they run on the network thread. The first call anywhere that works
// on its calling thread (I/O there, or another status than pending), or
// inline calls that return slowly more than now and then (one alone may
// just have been preempted), send them back to the server threads for good.

#include "config/settings.h"
#include "ops/log.h"

#include <atomic>
#include <chrono>
#include <string_view>

namespace ostrel::host {

class CallPlacement {
public:
    // Longer than this inside HttpExtensionProc is not handing off.
    static constexpr std::chrono::milliseconds kQuickReturn{25};
    // Hand-offs in a row, without a sign of other work, before calls go inline.
    static constexpr int kHandOffsToProve = 64;
    // Inline, each slow return costs kSlowCost and each quick one gives one
    // back; past kSlowBudget calls leave, so more than about one slow return
    // in kSlowCost does it, and so do kSlowReturnsToStop in a row.
    static constexpr int kSlowCost = 16;
    static constexpr int kSlowBudget = 64;
    static constexpr int kSlowReturnsToStop = kSlowBudget / kSlowCost + 1;

    CallPlacement(CallMode mode, const Log &log) noexcept : state_(mode == CallMode::Auto ? 0 : kThreads), log_(log) {}

    bool Inline() const noexcept { return state_.load(std::memory_order_relaxed) == kInline; }

    // A call returned HSE_STATUS_PENDING quickly and did no I/O on its thread.
    void NoteHandOff() noexcept;
    // An inline call returned HSE_STATUS_PENDING, but slowly.
    void NoteSlowInline() noexcept;
    // A call worked on its calling thread; from any thread. Tells the
    // operator why when calls were inline until now.
    void StopInline(std::string_view why) noexcept;

private:
    static constexpr int kThreads = -1;
    static constexpr int kInline = -2;
    std::atomic<int> state_; // kThreads, kInline, or the hand-offs seen so far
    std::atomic<int> slowScore_{0};
    const Log &log_;
};

} // namespace ostrel::host
