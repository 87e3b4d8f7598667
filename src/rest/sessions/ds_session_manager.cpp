/*
 * Keeps two kinds of session: named ones in a map under lock_, and REST sessions in a table that
 * does its own locking. The constructor connects the table to the expiry checks, so that a new
 * earliest check reaches the scheduler. Sessions are taken out of the map under the lock and
 * terminated after it is released. The static methods manage one instance for the process.
 */
#include "rest/sessions/ds_session_manager.h"

#include "rest/sessions/ds_session_expiry.h"
#include "rest/sessions/process_singleton.h"

#include <exception>
#include <vector>

namespace ostrel::rest {

TDSSessionManager::TDSSessionManager() : TDSSessionManager(SteadyTickCount) {}

TDSSessionManager::TDSSessionManager(TDSTickClock clock, std::weak_ptr<TDBXScheduler> scheduler)
    : restSessions_(std::make_shared<TDSSessionTable>(std::move(clock))),
      expiryChecks_(TDSSessionExpiryChecks::Create(restSessions_, std::move(scheduler))) {
    // The table's callback holds the checks weakly and the checks hold the table weakly, so no
    // ownership cycle arises; the manager owns both.
    restSessions_->OnEarliestCheckChanged = [checks = std::weak_ptr(expiryChecks_)](std::int64_t dueMs) {
        if (auto live = checks.lock())
            live->ScheduleAt(dueMs);
    };
}

TDSSessionManager::~TDSSessionManager() {
    try {
        TerminateAllSessions();
    } catch (...) {
        // A destructor cannot report it; every session was still terminated.
    }
}

bool TDSSessionManager::AddSession(std::shared_ptr<TDSSession> session) {
    if (!session)
        return false;
    std::lock_guard guard(lock_);
    // A name already in use keeps its session and the result is false. std::move is only a cast
    // here, so SessionName() still reads a live pointer whichever argument is evaluated first.
    return sessions_.emplace(session->SessionName(), std::move(session)).second;
}

std::shared_ptr<TDSSession> TDSSessionManager::Session(std::string_view sessionName) const {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(sessionName);
    return it == sessions_.end() ? nullptr : it->second;
}

bool TDSSessionManager::TerminateSession(std::string_view sessionName) {
    std::shared_ptr<TDSSession> session;
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(sessionName);
        if (it == sessions_.end())
            return false;
        // Taken out before Terminate runs, so of two calls for one name only one ends the session;
        // the other returns false.
        session = std::move(it->second);
        sessions_.erase(it);
    }
    // Outside the lock: a session's Terminate may call back into the manager.
    session->Terminate();
    return true;
}

void TDSSessionManager::TerminateAllSessions() {
    std::vector<std::shared_ptr<TDSSession>> ended;
    {
        std::lock_guard guard(lock_);
        for (auto &[name, session] : sessions_)
            ended.push_back(std::move(session));
        // The moves left null pointers in the map; clearing it under the same lock keeps Session
        // from ever returning one for a known name.
        sessions_.clear();
    }
    restSessions_->TerminateAll();
    std::exception_ptr firstError;
    for (auto &session : ended) {
        try {
            session->Terminate();
        } catch (...) {
            // One failing session must not keep the others from being terminated, so the first
            // error waits until the loop is done and later ones are dropped.
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

std::size_t TDSSessionManager::SessionCount() const {
    // The two counts are taken under separate locks, one after the other, so the sum may mix two
    // moments.
    std::size_t restSessions = restSessions_->Count();
    std::lock_guard guard(lock_);
    return sessions_.size() + restSessions;
}

void TDSSessionManager::Create() {
    TProcessSingleton<TDSSessionManager>::Create();
}

std::shared_ptr<TDSSessionManager> TDSSessionManager::Instance() {
    return TProcessSingleton<TDSSessionManager>::Instance();
}

bool TDSSessionManager::Release() {
    const std::shared_ptr<TDSSessionManager> released = TProcessSingleton<TDSSessionManager>::Take();
    if (!released)
        return false;
    // Other holders may keep the manager alive, so its sessions end now and not with the last
    // pointer. An error reaches the caller here, whereas the destructor would swallow it.
    released->TerminateAllSessions();
    return true;
}

} // namespace ostrel::rest
