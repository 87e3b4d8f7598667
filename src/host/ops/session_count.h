#pragma once
// The number of sessions the extension keeps open, counted by the extension
// itself: it offers a counting function once (HSE_REQ_OSTREL_SESSION_COUNT),
// and the metrics endpoint calls it for each scrape. Requests pay nothing for
// it, and sessions that end without a request (expired, made room for) are
// counted right, because the count is taken where the sessions are kept.
// Closed before TerminateExtension, so that no call reaches the extension
// while it ends or once it is unloaded.

#include <isapi.h>

#include <cstdint>
#include <mutex>
#include <optional>

namespace ostrel::host {

class ExtensionSessionCount {
public:
    // From a request's thread. False when the offer is malformed, when one was
    // taken already, or once closed.
    bool Offer(const OSTREL_SESSION_COUNT &offer) noexcept;
    // None while no extension has offered a count, once closed, and when
    // the extension could not count.
    std::optional<std::uint64_t> Read() const noexcept;
    // Waits for a Read under way; afterwards no call reaches the extension
    // and offers are refused.
    void Close() noexcept;

private:
    mutable std::mutex mutex_;
    BOOL (*count_)(void *, std::uint64_t *) = nullptr;
    void *context_ = nullptr;
    bool closed_ = false;
};

} // namespace ostrel::host
