#pragma once
// The open REST sessions of the process: ids drawn from the kernel's random
// source and unique among the open sessions, a bound on how many are open,
// and the expiry checks, each due one duration after the last one.
//
// A table built for many sessions spreads them over shards, each under its
// own lock, so that requests on many threads do not queue for one lock. New
// sessions are dealt to the shards in turn; when a shard is full, it ends
// the oldest of its sessions whose id never came back, or when there is
// none, its least recently used one. That is the oldest unused session of
// the whole table, or one of the few least recently used. A small table has
// one shard and so the exact order.

#include <rest/sessions/ds_session_shard.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rest {

// Milliseconds of a clock that never goes back.
using TDSTickClock = std::function<std::int64_t()>;
std::int64_t SteadyTickCount();

class TDSSessionTable {
public:
    static constexpr std::size_t kDefaultMaxSessions = 100000;
    static constexpr std::uint32_t kShards = 16;
    // Below this bound a table keeps one shard.
    static constexpr std::size_t kShardedFrom = 16384;

    explicit TDSSessionTable(TDSTickClock clock = SteadyTickCount, std::size_t maxSessions = kDefaultMaxSessions);
    TDSSessionTable(const TDSSessionTable &) = delete;
    TDSSessionTable &operator=(const TDSSessionTable &) = delete;

    std::int64_t Now() const { return clock_(); }

    // A new session, active and used now, with its first check one duration
    // from now. When its shard is full, the shard's oldest unused session, or
    // else its least recently used one, is terminated and removed first.
    std::shared_ptr<TDSRESTSession> Open(std::int64_t durationMs, std::string userName = {});
    // The open session of that id, or null.
    std::shared_ptr<TDSRESTSession> Find(std::string_view idText) const;
    // The session of that id when it is still valid, marked as used now; null
    // when there is none, and null with status Expired when it idled too long.
    std::shared_ptr<TDSRESTSession> Use(std::string_view idText);
    // Takes the session out of the table with the given final status; false
    // when it was not there.
    bool Remove(TDSRESTSession &session, TDSSessionStatus status);
    // Terminates and removes every open session.
    void TerminateAll();

    std::size_t Count() const;
    std::size_t MaxSessions() const;
    std::size_t ShardCount() const noexcept { return shards_.size(); }
    // A smaller bound ends the least recently used sessions at once. The
    // bound is shared out over the shards, at least one session each.
    void SetMaxSessions(std::size_t maxSessions);

    // Runs the checks due at `nowMs`: a session idle for longer than its
    // duration is terminated and removed, any other gets its next check one
    // duration later. Returns when the next check is due.
    std::optional<std::int64_t> RunDueChecks(std::int64_t nowMs);
    std::optional<std::int64_t> NextCheckDue() const;
    // Called, outside every lock, with the due time of a check that became
    // the earliest one; the owner wakes the checks then.
    std::function<void(std::int64_t dueMs)> OnEarliestCheckChanged;

private:
    TDSSessionShard &ShardOf(TDSSessionId id) const;

    const TDSTickClock clock_;
    std::vector<std::unique_ptr<TDSSessionShard>> shards_;
    std::atomic<std::uint32_t> nextShard_{0};
};

} // namespace ostrel::rest
