#pragma once
// One shard of the REST session table, under its own lock: ids drawn from the
// kernel's random source and unique among its sessions, a bound on how many
// it holds, and the expiry checks, each due one duration after the last one.
// To make room, the oldest session whose id never came back is ended first,
// and only when every session has been used, the least recently used one:
// a flood of requests without a session id ends its own sessions, not
// those that clients keep using.
//
// A shard of `count` owns the ids whose last part leaves `index` when divided
// by `count`, so that the table finds a session's shard from its id alone.

#include <platform/adaptive_mutex.h>
#include <rest/sessions/ds_rest_session.h>
#include <rest/sessions/ds_session_slots.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::rest {

class TDSSessionShard {
public:
    // `count` divides a million, so that every shard draws from as many ids.
    TDSSessionShard(std::uint32_t index, std::uint32_t count, std::size_t maxSessions);
    TDSSessionShard(const TDSSessionShard &) = delete;
    TDSSessionShard &operator=(const TDSSessionShard &) = delete;
    ~TDSSessionShard();

    // See TDSSessionTable: the same operations for the sessions of this shard.
    std::shared_ptr<TDSRESTSession> Open(std::int64_t nowMs, std::int64_t durationMs, std::string userName);
    std::shared_ptr<TDSRESTSession> Find(TDSSessionId id) const;
    std::shared_ptr<TDSRESTSession> Use(TDSSessionId id, std::int64_t nowMs);
    bool Remove(TDSRESTSession &session, TDSSessionStatus status);
    void TerminateAll();
    std::size_t Count() const;
    std::size_t MaxSessions() const;
    void SetMaxSessions(std::size_t maxSessions);
    std::optional<std::int64_t> RunDueChecks(std::int64_t nowMs);
    std::optional<std::int64_t> NextCheckDue() const;
    // Called, outside the lock, with the due time of a check that became the
    // earliest one of this shard.
    std::function<void(std::int64_t dueMs)> OnEarliestCheckChanged;

private:
    // Gives the session a fresh id and enters it.
    void Insert(std::shared_ptr<TDSRESTSession> session);
    std::uint32_t RandomBelow(std::uint32_t limit);
    // Sessions in order of use, least recent first: one list of those never
    // used since they were opened, one of the others.
    struct TUseList {
        TDSRESTSession *least = nullptr, *most = nullptr;
    };
    TUseList &UseListOf(const TDSRESTSession &session) { return session.used_ ? used_ : unused_; }
    // The session that ends first to make room; null when there is none.
    TDSRESTSession *NextToEvict() const { return unused_.least ? unused_.least : used_.least; }
    void LinkUse(TDSRESTSession &session);
    void UnlinkUse(TDSRESTSession &session);
    void LinkCheck(TDSRESTSession &session);
    void UnlinkCheck(TDSRESTSession &session);
    // Unlinks and takes out of the table; the returned pointer keeps the
    // session alive until the caller lets go of it, outside the lock.
    std::shared_ptr<TDSRESTSession> Detach(TDSRESTSession &session, TDSSessionStatus status);
    void EvictDownTo(std::size_t count, std::vector<std::shared_ptr<TDSRESTSession>> &ended);

    const std::uint32_t index_, count_;
    mutable platform::AdaptiveMutex lock_;
    std::size_t maxSessions_;
    TDSSessionSlots sessions_;
    TUseList unused_, used_;
    TDSRESTSession *firstCheck_ = nullptr, *lastCheck_ = nullptr;
    std::array<std::uint32_t, 256> random_{};
    std::size_t randomUsed_ = random_.size();
};

} // namespace ostrel::rest
