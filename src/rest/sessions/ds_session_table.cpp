/*
 * Spreads the REST sessions over one or more shards, each with its own lock and its own share of
 * the bound. Open takes the shards in turn; calls with an id go straight to the shard that its
 * last part names. Whole-table answers visit the shards one after another, so they are no snapshot
 * of a single moment. Due times from the shards are merged into the earliest one.
 */
#include "rest/sessions/ds_session_table.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ostrel::rest {

// A steady clock never goes back, so setting the system time neither ends sessions nor prolongs
// them.
std::int64_t SteadyTickCount() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
// A shard draws an id's last part from kPartLimit / count steps; with a remainder, some values
// could never be drawn.
static_assert(TDSSessionId::kPartLimit % TDSSessionTable::kShards == 0);

// The first shards take the remainder: 10 sessions over 4 shards give 3, 3, 2 and 2.
std::size_t ShareOf(std::size_t maxSessions, std::size_t shards, std::size_t index) {
    return maxSessions / shards + (index < maxSessions % shards ? 1 : 0);
}

// Nothing means that no check is waiting, so the other time wins.
std::optional<std::int64_t> Earlier(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}
} // namespace

TDSSessionTable::TDSSessionTable(TDSTickClock clock, std::size_t maxSessions) : clock_(std::move(clock)) {
    // A shard evicts when its own share is full, even if others have room; below kShardedFrom, one
    // shard has the whole bound.
    const std::uint32_t count = maxSessions >= kShardedFrom ? kShards : 1;
    for (std::uint32_t index = 0; index < count; ++index) {
        shards_.push_back(std::make_unique<TDSSessionShard>(index, count, ShareOf(maxSessions, count, index)));
        // A shard's earliest check is the table's unless another shard has
        // a sooner one, which was announced when it became the earliest.
        shards_.back()->OnEarliestCheckChanged = [this](std::int64_t dueMs) {
            // Looked up at each call, because the owner sets the table's callback after this
            // constructor has run.
            if (!OnEarliestCheckChanged)
                return;
            const std::optional<std::int64_t> earliest = NextCheckDue();
            // With another shard due at 4000, a new check at 5000 is not passed on. If the
            // sessions have gone in the meantime, the time is passed on all the same.
            if (!earliest || *earliest >= dueMs)
                OnEarliestCheckChanged(dueMs);
        };
    }
}

TDSSessionShard &TDSSessionTable::ShardOf(TDSSessionId id) const {
    // The remainder by kPartLimit is the id's last part: for "7.9.43" and 8 shards, 43 % 8 gives
    // shard 3.
    return *shards_[id.Packed() % TDSSessionId::kPartLimit % shards_.size()];
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Open(std::int64_t durationMs, std::string userName) {
    // The counter only spreads the load and orders no other memory access, so relaxed is enough.
    const std::uint32_t turn = nextShard_.fetch_add(1, std::memory_order_relaxed);
    return shards_[turn % shards_.size()]->Open(Now(), durationMs, std::move(userName));
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Find(std::string_view idText) const {
    const std::optional<TDSSessionId> id = TDSSessionId::Parse(idText);
    return id ? ShardOf(*id).Find(*id) : nullptr;
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Use(std::string_view idText) {
    const std::optional<TDSSessionId> id = TDSSessionId::Parse(idText);
    // Malformed text gives null, just like an unknown id.
    return id ? ShardOf(*id).Use(*id, Now()) : nullptr;
}

bool TDSSessionTable::Remove(TDSRESTSession &session, TDSSessionStatus status) {
    return ShardOf(session.Id()).Remove(session, status);
}

void TDSSessionTable::TerminateAll() {
    for (auto &shard : shards_)
        shard->TerminateAll();
}

std::size_t TDSSessionTable::Count() const {
    std::size_t count = 0;
    for (const auto &shard : shards_)
        count += shard->Count();
    return count;
}

std::size_t TDSSessionTable::MaxSessions() const {
    std::size_t bound = 0;
    for (const auto &shard : shards_)
        bound += shard->MaxSessions();
    return bound;
}

void TDSSessionTable::SetMaxSessions(std::size_t maxSessions) {
    // The number of shards is fixed at construction and each keeps room for one session, so a
    // bound of 5 over 8 shards becomes 8 in all.
    for (std::size_t index = 0; index < shards_.size(); ++index)
        shards_[index]->SetMaxSessions(std::max<std::size_t>(1, ShareOf(maxSessions, shards_.size(), index)));
}

std::optional<std::int64_t> TDSSessionTable::RunDueChecks(std::int64_t nowMs) {
    std::optional<std::int64_t> next;
    // Every shard runs its checks, even when an earlier one has already given a time; each lock is
    // held only for its own shard's run.
    for (auto &shard : shards_)
        next = Earlier(next, shard->RunDueChecks(nowMs));
    return next;
}

std::optional<std::int64_t> TDSSessionTable::NextCheckDue() const {
    std::optional<std::int64_t> next;
    for (const auto &shard : shards_)
        next = Earlier(next, shard->NextCheckDue());
    return next;
}

} // namespace ostrel::rest
