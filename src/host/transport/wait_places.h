#pragma once
// The few calls that may wait for a slow client at once, all connections
// together. A call whose reply is past what may be held waits with the
// thread it runs on, and the extension has few: with every place taken the
// next such write fails at once (its client is dropped) instead of waiting,
// so that clients that do not read cannot take every thread the extension
// has. Any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel::host {

class WaitPlaces {
public:
    explicit WaitPlaces(std::ptrdiff_t places) noexcept : free_(places) {}
    WaitPlaces(const WaitPlaces &) = delete;
    WaitPlaces &operator=(const WaitPlaces &) = delete;

    // One place while it lives; none when every place was taken.
    class Place {
    public:
        Place(Place &&other) noexcept : places_(other.places_) { other.places_ = nullptr; }
        Place &operator=(Place &&) = delete;
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;
        ~Place() {
            if (places_)
                places_->free_.fetch_add(1, std::memory_order_relaxed);
        }
        explicit operator bool() const noexcept { return places_ != nullptr; }

    private:
        friend class WaitPlaces;
        explicit Place(WaitPlaces *places) noexcept : places_(places) {}
        WaitPlaces *places_;
    };

    Place TryTake() noexcept {
        if (free_.fetch_sub(1, std::memory_order_relaxed) > 0)
            return Place(this);
        free_.fetch_add(1, std::memory_order_relaxed);
        refused_.fetch_add(1, std::memory_order_relaxed);
        return Place(nullptr);
    }
    // How often TryTake found every place taken.
    std::uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::ptrdiff_t> free_;
    std::atomic<std::uint64_t> refused_{0};
};

} // namespace ostrel::host
