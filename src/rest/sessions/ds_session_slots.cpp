/*
 * Maps packed session ids to sessions in a flat hash table with linear probing. The capacity is a
 * power of two and at least half the slots stay empty, so every probe ends. Erase closes the gap
 * it makes by moving later entries back, which spares markers for deleted slots. It does no
 * locking, and no key may equal kEmpty, which marks a free slot.
 */
#include "rest/sessions/ds_session_slots.h"

#include <bit>
#include <utility>

namespace ostrel::rest {

namespace {
constexpr std::size_t kFirstCapacity = 64;
} // namespace

// 64 is 2 to the power 6, so shift_ starts at 58; each Grow lowers it by one as mask_ gains a bit.
TDSSessionSlots::TDSSessionSlots()
    : slots_(kFirstCapacity), mask_(kFirstCapacity - 1),
      shift_(64 - static_cast<unsigned>(std::countr_zero(kFirstCapacity))) {}

// Gives the key's slot or, when the key is absent, the free slot where it belongs.
std::size_t TDSSessionSlots::Probe(std::uint64_t key) const noexcept {
    std::size_t at = Home(key);
    while (slots_[at].key != key && slots_[at].key != kEmpty)
        at = (at + 1) & mask_;
    return at;
}

TDSRESTSession *TDSSessionSlots::Find(std::uint64_t key) const noexcept {
    const TSlot &slot = slots_[Probe(key)];
    return slot.key == kEmpty ? nullptr : slot.session.get();
}

// The pointer leads into the slot array, so it holds only until the next Insert or Erase.
const std::shared_ptr<TDSRESTSession> *TDSSessionSlots::FindShared(std::uint64_t key) const noexcept {
    const TSlot &slot = slots_[Probe(key)];
    return slot.key == kEmpty ? nullptr : &slot.session;
}

bool TDSSessionSlots::Insert(std::uint64_t key, std::shared_ptr<TDSRESTSession> &session) {
    // With 64 slots the 33rd entry doubles the table, as 66 > 64. This comes before the probe
    // because growing replaces the array.
    if ((size_ + 1) * 2 > slots_.size())
        Grow();
    TSlot &slot = slots_[Probe(key)];
    if (slot.key != kEmpty)
        return false;
    slot.key = key;
    slot.session = std::move(session);
    ++size_;
    return true;
}

std::shared_ptr<TDSRESTSession> TDSSessionSlots::Erase(std::uint64_t key, const TDSRESTSession *only) noexcept {
    std::size_t gap = Probe(key);
    if (slots_[gap].key == kEmpty || (only && slots_[gap].session.get() != only))
        return nullptr;
    std::shared_ptr<TDSRESTSession> taken = std::move(slots_[gap].session);
    // Each later entry of the run moves into the gap unless its home lies
    // cyclically after the gap, up to where it is: then it is reached anyway.
    for (std::size_t at = (gap + 1) & mask_; slots_[at].key != kEmpty; at = (at + 1) & mask_) {
        const std::size_t home = Home(slots_[at].key);
        // The second form is for a run that wraps. With the gap at 62 and an entry at 1, home 63
        // stays, while home 62 must move or a probe would stop at the gap.
        const bool reachable = gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
        if (reachable)
            continue;
        slots_[gap] = std::move(slots_[at]);
        gap = at;
    }
    // A moved entry leaves its key behind, so the last gap is marked free explicitly.
    slots_[gap].key = kEmpty;
    slots_[gap].session.reset();
    --size_;
    return taken;
}

void TDSSessionSlots::Grow() {
    std::vector<TSlot> old = std::exchange(slots_, std::vector<TSlot>(slots_.size() * 2));
    // Mask and shift must fit the new array before Probe places the old entries in it.
    mask_ = slots_.size() - 1;
    --shift_;
    for (TSlot &slot : old)
        if (slot.key != kEmpty)
            slots_[Probe(slot.key)] = std::move(slot);
}

} // namespace ostrel::rest
