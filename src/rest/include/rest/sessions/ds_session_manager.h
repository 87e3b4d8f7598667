#pragma once
// The process-wide session manager: the open sessions by name, shared by
// every web module instance. Its map changes only under its lock.

#include <rest/sessions/ds_session_table.h>
#include <rest/sessions/process_singleton.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel::rest {

class TDBXScheduler;
class TDSSessionExpiryChecks;

class TDSSession {
public:
    explicit TDSSession(std::string sessionName) : sessionName_(std::move(sessionName)) {}
    virtual ~TDSSession() = default;
    TDSSession(const TDSSession &) = delete;
    TDSSession &operator=(const TDSSession &) = delete;

    const std::string &SessionName() const noexcept { return sessionName_; }
    // Ends the session. The manager calls it once, after taking the session
    // out of its map; kinds of session that hold more end it here too.
    virtual void Terminate() { terminated_ = true; }
    bool Terminated() const noexcept { return terminated_; }

private:
    std::string sessionName_;
    std::atomic<bool> terminated_{false};
};

class TDSSessionManager {
public:
    TDSSessionManager();
    // REST sessions on `clock`, their expiry checks run on `scheduler` (the
    // process-wide one when none is given).
    explicit TDSSessionManager(TDSTickClock clock, std::weak_ptr<TDBXScheduler> scheduler = {});
    ~TDSSessionManager();
    TDSSessionManager(const TDSSessionManager &) = delete;
    TDSSessionManager &operator=(const TDSSessionManager &) = delete;

    // False, and nothing added, when a session of that name is open.
    bool AddSession(std::shared_ptr<TDSSession> session);
    // The open session of that name, or none.
    std::shared_ptr<TDSSession> Session(std::string_view sessionName) const;
    // Removes the session and terminates it; false when none has that name.
    bool TerminateSession(std::string_view sessionName);
    // Removes and terminates every open session, the REST sessions included.
    // When a session's Terminate raises, the others are still terminated and
    // the first error passes on.
    void TerminateAllSessions();
    std::size_t SessionCount() const;

    // The REST sessions: at most MaxSessions open, the least recently used
    // ended to make room, each removed by an expiry check once idle too long.
    TDSSessionTable &RESTSessions() noexcept { return *restSessions_; }

    // The singleton, created and released once per load of the library.
    static void Create();
    // The singleton, or none before Create and after Release. A caller that
    // holds it may finish with it even while it is being released.
    static std::shared_ptr<TDSSessionManager> Instance();
    // A copy of the singleton's reference that follows Create and Release,
    // for a holder that serves one request at a time.
    using THeldInstance = TProcessSingleton<TDSSessionManager>::THeldCopy;
    // Clears the reference and terminates every open session. False, and
    // nothing done, when there is no singleton (never created, or released).
    static bool Release();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<TDSSession>, std::less<>> sessions_;
    // Shared with the scheduled checks, which hold them weakly.
    std::shared_ptr<TDSSessionTable> restSessions_;
    std::shared_ptr<TDSSessionExpiryChecks> expiryChecks_;
};

} // namespace ostrel::rest
