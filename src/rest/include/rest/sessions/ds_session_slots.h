#pragma once
// The sessions of one shard by id. Open addressing: one array, at most half
// full, probed linearly from the slot an id hashes to, so that finding,
// entering or taking out a session usually reads a single cache line of the
// table (a table of linked nodes reads several, each a cache miss once the
// table is large). Taking out shifts the entries behind back into the gap,
// so that no tombstones pile up. Ids are random, so multiplying spreads them.

#include <rest/sessions/ds_rest_session.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::rest {

class TDSSessionSlots {
public:
    TDSSessionSlots();

    std::size_t Size() const noexcept { return size_; }
    // The session entered under `key`; null when there is none.
    TDSRESTSession *Find(std::uint64_t key) const noexcept;
    // A reference to it, for a caller that keeps it; null when there is none.
    const std::shared_ptr<TDSRESTSession> *FindShared(std::uint64_t key) const noexcept;
    // Enters the session under `key`, taking it from `session`, unless the
    // key is taken; false then, and `session` is left as it was.
    bool Insert(std::uint64_t key, std::shared_ptr<TDSRESTSession> &session);
    // Takes the entry out and hands its reference back; null when there is
    // none, or when `only` is given and the entry holds another session.
    std::shared_ptr<TDSRESTSession> Erase(std::uint64_t key, const TDSRESTSession *only = nullptr) noexcept;

private:
    // Packed session ids stay below 10^18.
    static constexpr std::uint64_t kEmpty = UINT64_MAX;
    struct TSlot {
        std::uint64_t key = kEmpty;
        std::shared_ptr<TDSRESTSession> session;
    };

    std::size_t Home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    // The slot holding `key`, or the empty one where the probe for it ends.
    std::size_t Probe(std::uint64_t key) const noexcept;
    void Grow();

    std::vector<TSlot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

} // namespace ostrel::rest
