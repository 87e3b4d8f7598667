#pragma once
// The open REST sessions of the process, under one lock: ids drawn from the
// kernel's random source and unique among the open sessions, a bound on how
// many are open (the least recently used is ended to make room), and the
// expiry checks, each due one duration after the last one.

#include <rest/ds_rest_session.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::rest {

// Milliseconds of a clock that never goes back.
using TDSTickClock = std::function<std::int64_t()>;
std::int64_t SteadyTickCount();

class TDSSessionTable {
public:
    static constexpr std::size_t kDefaultMaxSessions = 100000;

    explicit TDSSessionTable(TDSTickClock clock = SteadyTickCount, std::size_t maxSessions = kDefaultMaxSessions);
    TDSSessionTable(const TDSSessionTable &) = delete;
    TDSSessionTable &operator=(const TDSSessionTable &) = delete;
    ~TDSSessionTable();

    std::int64_t Now() const { return clock_(); }

    // A new session, active and used now, with its first check one duration
    // from now. When the table is full, the least recently used session is
    // terminated and removed first.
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
    // A smaller bound ends the least recently used sessions at once.
    void SetMaxSessions(std::size_t maxSessions);

    // Runs the checks due at `nowMs`: a session idle for longer than its
    // duration is terminated and removed, any other gets its next check one
    // duration later. Returns when the next check is due.
    std::optional<std::int64_t> RunDueChecks(std::int64_t nowMs);
    std::optional<std::int64_t> NextCheckDue() const;
    // Called, outside the lock, with the due time of a check that became the
    // earliest one; the owner wakes the checks then.
    std::function<void(std::int64_t dueMs)> OnEarliestCheckChanged;

private:
    using TSessionMap = std::unordered_map<std::uint64_t, std::shared_ptr<TDSRESTSession>>;

    // Gives the session a fresh id and enters it, in `spare` when it holds a node.
    void Insert(std::shared_ptr<TDSRESTSession> session, TSessionMap::node_type spare = {});
    std::uint32_t RandomBelowMillion();
    void LinkUse(TDSRESTSession &session);
    void UnlinkUse(TDSRESTSession &session);
    void LinkCheck(TDSRESTSession &session);
    void UnlinkCheck(TDSRESTSession &session);
    // Unlinks and takes out of the map; the returned node or pointer keeps
    // the session alive until the caller lets go of it, outside the lock.
    TSessionMap::node_type DetachNode(TDSRESTSession &session, TDSSessionStatus status);
    std::shared_ptr<TDSRESTSession> Detach(TDSRESTSession &session, TDSSessionStatus status);
    void EvictDownTo(std::size_t count, std::vector<std::shared_ptr<TDSRESTSession>> &ended);

    const TDSTickClock clock_;
    mutable std::mutex lock_;
    std::size_t maxSessions_;
    TSessionMap sessions_;
    TDSRESTSession *leastRecent_ = nullptr, *mostRecent_ = nullptr;
    TDSRESTSession *firstCheck_ = nullptr, *lastCheck_ = nullptr;
    std::array<std::uint32_t, 256> random_{};
    std::size_t randomUsed_ = random_.size();
};

} // namespace ostrel::rest
