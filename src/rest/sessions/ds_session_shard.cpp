/*
 * Holds one shard's REST sessions under a single lock. A hash table owns them, and two kinds of
 * list are threaded through the sessions themselves: by use, for eviction, and by due time, for
 * expiry checks. Open makes room, draws an id and links the session; Detach undoes all of that,
 * and every removal goes through it. The helpers that link, unlink, insert and detach expect lock_
 * to be held. Pointers to ended sessions are declared before the lock guard, so they are released
 * after it unlocks.
 */
#include "rest/sessions/ds_session_shard.h"

#include <platform/errors.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/random.h>
#include <utility>

namespace ostrel::rest {

// A bound of 0 is taken as 1, here and in SetMaxSessions, because Open always puts the new session
// in.
TDSSessionShard::TDSSessionShard(std::uint32_t index, std::uint32_t count, std::size_t maxSessions)
    : index_(index), count_(count), maxSessions_(maxSessions == 0 ? 1 : maxSessions) {}

TDSSessionShard::~TDSSessionShard() {
    TerminateAll();
}

// The limit must not be 0, and the caller holds lock_, since the buffer of random numbers is
// shared. For a limit of 1000000, `fair` is 4294000000: a draw of 4293999999 gives 999999, while
// 4294000005 is thrown away, as it would favour the small results.
std::uint32_t TDSSessionShard::RandomBelow(std::uint32_t limit) {
    // The largest multiple of the limit that fits keeps the draw uniform.
    const std::uint32_t fair = UINT32_MAX - UINT32_MAX % limit;
    while (true) {
        if (randomUsed_ == random_.size()) {
            std::size_t filled = 0;
            auto *bytes = reinterpret_cast<unsigned char *>(random_.data());
            // getrandom may deliver fewer bytes than asked for, so the loop goes on behind what
            // has arrived.
            while (filled < sizeof random_) {
                ssize_t got = getrandom(bytes + filled, sizeof random_ - filled, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    throw platform::EOSError(u"The random source failed");
                filled += static_cast<std::size_t>(got);
            }
            // Reset only once the buffer is full: after a throw it still counts as used up, and
            // the next call fills it again.
            randomUsed_ = 0;
        }
        std::uint32_t value = random_[randomUsed_++];
        if (value < fair)
            return value % limit;
    }
}

void TDSSessionShard::Insert(std::shared_ptr<TDSRESTSession> session) {
    // Drawn until the id is free: with a million million million ids and at
    // most the bound open, a second draw is rare.
    while (true) {
        constexpr std::uint32_t kPart = TDSSessionId::kPartLimit;
        const std::uint32_t a = RandomBelow(kPart), b = RandomBelow(kPart);
        // The last part carries the shard's index, by which the table finds the shard again. With
        // index 3 of 8 shards, a draw of 5 gives 3 + 8 * 5 = 43, and 43 % 8 is 3.
        const TDSSessionId id(a, b, index_ + count_ * RandomBelow(kPart / count_));
        session->id_ = id;
        // The table moves the pointer away only when it takes the session, so after a clash it is
        // still there for the next draw.
        if (sessions_.Insert(id.Packed(), session))
            return;
    }
}

// Appends at the most recently used end. In an empty list the conditional target is list.least, so
// the first session becomes both ends.
void TDSSessionShard::LinkUse(TDSRESTSession &session) {
    TUseList &list = UseListOf(session);
    session.usePrev_ = list.most;
    session.useNext_ = nullptr;
    (list.most ? list.most->useNext_ : list.least) = &session;
    list.most = &session;
}

// UseListOf must still name the list the session was linked into, or the ends of another list
// would be changed.
void TDSSessionShard::UnlinkUse(TDSRESTSession &session) {
    TUseList &list = UseListOf(session);
    (session.usePrev_ ? session.usePrev_->useNext_ : list.least) = session.useNext_;
    (session.useNext_ ? session.useNext_->usePrev_ : list.most) = session.usePrev_;
    session.usePrev_ = session.useNext_ = nullptr;
}

void TDSSessionShard::LinkCheck(TDSRESTSession &session) {
    // Checks are kept in order of due time. With one duration for all
    // sessions a new check is always the latest, so the walk ends at once.
    TDSRESTSession *after = lastCheck_;
    // Stops at an equal due time, so checks due together stay in the order they were added: a new
    // 200 among 100, 200, 300 goes behind the old 200.
    while (after && after->nextCheck_ > session.nextCheck_)
        after = after->checkPrev_;
    session.checkPrev_ = after;
    session.checkNext_ = after ? after->checkNext_ : firstCheck_;
    (session.checkNext_ ? session.checkNext_->checkPrev_ : lastCheck_) = &session;
    (after ? after->checkNext_ : firstCheck_) = &session;
}

void TDSSessionShard::UnlinkCheck(TDSRESTSession &session) {
    (session.checkPrev_ ? session.checkPrev_->checkNext_ : firstCheck_) = session.checkNext_;
    (session.checkNext_ ? session.checkNext_->checkPrev_ : lastCheck_) = session.checkPrev_;
    session.checkPrev_ = session.checkNext_ = nullptr;
}

std::shared_ptr<TDSRESTSession> TDSSessionShard::Detach(TDSRESTSession &session, TDSSessionStatus status) {
    // An ended session whose id a newer one has taken is not in the table.
    std::shared_ptr<TDSRESTSession> detached = sessions_.Erase(session.Id().Packed(), &session);
    // A second Detach of the same session stops here. Its links are already null, and unlinking it
    // again would set both ends of the lists to null and lose every other session in them.
    if (!detached)
        return nullptr;
    UnlinkUse(session);
    UnlinkCheck(session);
    session.SetStatus(status);
    return detached;
}

// The ended sessions are handed to the caller, not released here, because lock_ is still held.
void TDSSessionShard::EvictDownTo(std::size_t count, std::vector<std::shared_ptr<TDSRESTSession>> &ended) {
    while (sessions_.Size() > count && NextToEvict())
        ended.push_back(Detach(*NextToEvict(), TDSSessionStatus::Terminated));
}

std::shared_ptr<TDSRESTSession> TDSSessionShard::Open(std::int64_t now, std::int64_t durationMs, std::string userName) {
    // Built before the lock is taken; the id is drawn under it.
    auto session = std::make_shared<TDSRESTSession>(TDSSessionId(), durationMs, now, std::move(userName));
    session->nextCheck_ = now + durationMs;
    // Ended sessions are released outside the lock; more than one is ended
    // only right after the bound was lowered.
    std::shared_ptr<TDSRESTSession> evicted;
    std::vector<std::shared_ptr<TDSRESTSession>> alsoEvicted;
    bool earliest = false;
    {
        std::lock_guard guard(lock_);
        // The comparison includes equality to leave room for the newcomer: with a bound of 100 and
        // 100 open, one goes and the count is 100 again after the insert.
        while (sessions_.Size() >= maxSessions_ && NextToEvict()) {
            if (evicted)
                alsoEvicted.push_back(std::move(evicted));
            evicted = Detach(*NextToEvict(), TDSSessionStatus::Terminated);
        }
        Insert(session);
        LinkUse(*session);
        LinkCheck(*session);
        earliest = firstCheck_ == session.get();
    }
    // Called without the lock: the table's handler asks every shard for its next check, this one
    // included, and that takes lock_ again.
    if (earliest && OnEarliestCheckChanged)
        OnEarliestCheckChanged(now + durationMs);
    return session;
}

// Only looks: unlike Use, it checks no validity and changes neither the order of use nor the last
// activity. The pointer is copied under the lock, so the session outlives a removal that follows.
std::shared_ptr<TDSRESTSession> TDSSessionShard::Find(TDSSessionId id) const {
    std::lock_guard guard(lock_);
    const std::shared_ptr<TDSRESTSession> *found = sessions_.FindShared(id.Packed());
    return found ? *found : nullptr;
}

std::shared_ptr<TDSRESTSession> TDSSessionShard::Use(TDSSessionId id, std::int64_t now) {
    std::shared_ptr<TDSRESTSession> session;
    {
        std::lock_guard guard(lock_);
        const std::shared_ptr<TDSRESTSession> *found = sessions_.FindShared(id.Packed());
        if (!found)
            return nullptr;
        session = *found;
        // A session used again and again is already the most recent one.
        if (session->IsValid(now) && (!session->used_ || used_.most != session.get())) {
            // The first use moves a session into used_, the list of used sessions. It must leave
            // its old list before the flag changes.
            UnlinkUse(*session);
            session->used_ = true;
            LinkUse(*session);
        }
    }
    // Asked again without the lock, since the session may have been ended in between.
    if (!session->IsValid(now)) {
        // Only idleness sets Expired; a session refused for its status alone keeps that status. An
        // expired one stays in the table until a check, an eviction or Remove takes it out.
        if (session->IdleTooLong(now))
            session->SetStatus(TDSSessionStatus::Expired);
        return nullptr;
    }
    session->MarkActivity(now);
    return session;
}

bool TDSSessionShard::Remove(TDSRESTSession &session, TDSSessionStatus status) {
    std::shared_ptr<TDSRESTSession> detached;
    {
        std::lock_guard guard(lock_);
        detached = Detach(session, status);
    }
    // True only for the call that took the session out; a repeated or late Remove gets false.
    return detached != nullptr;
}

void TDSSessionShard::TerminateAll() {
    std::vector<std::shared_ptr<TDSRESTSession>> ended;
    std::lock_guard guard(lock_);
    EvictDownTo(0, ended);
}

std::size_t TDSSessionShard::Count() const {
    std::lock_guard guard(lock_);
    return sessions_.Size();
}

std::size_t TDSSessionShard::MaxSessions() const {
    std::lock_guard guard(lock_);
    return maxSessions_;
}

void TDSSessionShard::SetMaxSessions(std::size_t maxSessions) {
    std::vector<std::shared_ptr<TDSRESTSession>> ended;
    std::lock_guard guard(lock_);
    maxSessions_ = maxSessions == 0 ? 1 : maxSessions;
    // A lowered bound takes effect at once: going from 100 to 60 with 80 open ends 20 sessions.
    EvictDownTo(maxSessions_, ended);
}

std::optional<std::int64_t> TDSSessionShard::RunDueChecks(std::int64_t nowMs) {
    std::vector<std::shared_ptr<TDSRESTSession>> ended;
    std::lock_guard guard(lock_);
    // Sessions whose check is rescheduled go behind every check due now, so
    // each session is looked at once per run.
    std::vector<TDSRESTSession *> again;
    // The list is in order of due time, so the first check that is not due ends the run.
    while (firstCheck_ && firstCheck_->nextCheck_ <= nowMs) {
        TDSRESTSession &session = *firstCheck_;
        if (session.IdleTooLong(nowMs)) {
            ended.push_back(Detach(session, TDSSessionStatus::Terminated));
        } else {
            UnlinkCheck(session);
            // Activity does not move a check; it is only put off here. With a duration of 1000, a
            // session opened at 0 and last used at 100 is found 900 idle at 1000 and looked at
            // next at 2000. In the meantime Use refuses it once it has been idle too long.
            session.nextCheck_ = nowMs + session.Duration();
            // The plain pointer stays good: the table still owns the session and lock_ is held to
            // the end.
            again.push_back(&session);
        }
    }
    for (TDSRESTSession *session : again)
        LinkCheck(*session);
    if (!firstCheck_)
        return std::nullopt;
    return firstCheck_->nextCheck_;
}

std::optional<std::int64_t> TDSSessionShard::NextCheckDue() const {
    std::lock_guard guard(lock_);
    if (!firstCheck_)
        return std::nullopt;
    return firstCheck_->nextCheck_;
}

} // namespace ostrel::rest
