#include "rest/ds_session_table.h"

#include <platform/errors.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <sys/random.h>
#include <cerrno>
#include <vector>

namespace ostrel::rest {

std::int64_t SteadyTickCount() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TDSSessionTable::TDSSessionTable(TDSTickClock clock, std::size_t maxSessions)
    : clock_(std::move(clock)), maxSessions_(maxSessions == 0 ? 1 : maxSessions) {
    // Buckets for the bound up front: a full table never rehashes under the lock.
    sessions_.reserve(std::min<std::size_t>(maxSessions_, kDefaultMaxSessions));
}

TDSSessionTable::~TDSSessionTable() { TerminateAll(); }

std::uint32_t TDSSessionTable::RandomBelowMillion() {
    // The largest multiple of a million that fits keeps the draw uniform.
    constexpr std::uint32_t kLimit = 4294000000u;
    while (true) {
        if (randomUsed_ == random_.size()) {
            std::size_t filled = 0;
            auto *bytes = reinterpret_cast<unsigned char *>(random_.data());
            while (filled < sizeof random_) {
                ssize_t got = getrandom(bytes + filled, sizeof random_ - filled, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw platform::EOSError(u"The random source failed");
                filled += static_cast<std::size_t>(got);
            }
            randomUsed_ = 0;
        }
        std::uint32_t value = random_[randomUsed_++];
        if (value < kLimit) return value % TDSSessionId::kPartLimit;
    }
}

void TDSSessionTable::Insert(std::shared_ptr<TDSRESTSession> session, TSessionMap::node_type spare) {
    // Drawn until the id is free: with a million million million ids and at
    // most the bound open, a second draw is rare. A spare node (of a session
    // just ended) is used again, so that a full table allocates nothing here.
    while (true) {
        const TDSSessionId id(RandomBelowMillion(), RandomBelowMillion(), RandomBelowMillion());
        if (spare.empty()) {
            auto [at, fresh] = sessions_.try_emplace(id.Packed());
            if (!fresh) continue;
            session->id_ = id;
            at->second = std::move(session);
            return;
        }
        spare.key() = id.Packed();
        auto inserted = sessions_.insert(std::move(spare));
        if (!inserted.inserted) {
            spare = std::move(inserted.node);
            continue;
        }
        session->id_ = id;
        inserted.position->second = std::move(session);
        return;
    }
}

void TDSSessionTable::LinkUse(TDSRESTSession &session) {
    session.usePrev_ = mostRecent_;
    session.useNext_ = nullptr;
    (mostRecent_ ? mostRecent_->useNext_ : leastRecent_) = &session;
    mostRecent_ = &session;
}

void TDSSessionTable::UnlinkUse(TDSRESTSession &session) {
    (session.usePrev_ ? session.usePrev_->useNext_ : leastRecent_) = session.useNext_;
    (session.useNext_ ? session.useNext_->usePrev_ : mostRecent_) = session.usePrev_;
    session.usePrev_ = session.useNext_ = nullptr;
}

void TDSSessionTable::LinkCheck(TDSRESTSession &session) {
    // Checks are kept in order of due time. With one duration for all
    // sessions a new check is always the latest, so the walk ends at once.
    TDSRESTSession *after = lastCheck_;
    while (after && after->nextCheck_ > session.nextCheck_) after = after->checkPrev_;
    session.checkPrev_ = after;
    session.checkNext_ = after ? after->checkNext_ : firstCheck_;
    (session.checkNext_ ? session.checkNext_->checkPrev_ : lastCheck_) = &session;
    (after ? after->checkNext_ : firstCheck_) = &session;
}

void TDSSessionTable::UnlinkCheck(TDSRESTSession &session) {
    (session.checkPrev_ ? session.checkPrev_->checkNext_ : firstCheck_) = session.checkNext_;
    (session.checkNext_ ? session.checkNext_->checkPrev_ : lastCheck_) = session.checkPrev_;
    session.checkPrev_ = session.checkNext_ = nullptr;
}

TDSSessionTable::TSessionMap::node_type TDSSessionTable::DetachNode(TDSRESTSession &session,
                                                                    TDSSessionStatus status) {
    auto node = sessions_.extract(session.Id().Packed());
    if (node.empty()) return node;
    if (node.mapped().get() != &session) {
        // An ended session whose id a newer one has taken.
        sessions_.insert(std::move(node));
        return {};
    }
    UnlinkUse(session);
    UnlinkCheck(session);
    session.SetStatus(status);
    return node;
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Detach(TDSRESTSession &session, TDSSessionStatus status) {
    TSessionMap::node_type node = DetachNode(session, status);
    return node.empty() ? nullptr : std::move(node.mapped());
}

void TDSSessionTable::EvictDownTo(std::size_t count, std::vector<std::shared_ptr<TDSRESTSession>> &ended) {
    while (sessions_.size() > count && leastRecent_)
        ended.push_back(Detach(*leastRecent_, TDSSessionStatus::Terminated));
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Open(std::int64_t durationMs, std::string userName) {
    const std::int64_t now = Now();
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
        TSessionMap::node_type spare;
        while (sessions_.size() >= maxSessions_ && leastRecent_) {
            if (!spare.empty()) alsoEvicted.push_back(std::move(spare.mapped()));
            spare = DetachNode(*leastRecent_, TDSSessionStatus::Terminated);
        }
        if (!spare.empty()) evicted = std::exchange(spare.mapped(), nullptr);
        Insert(session, std::move(spare));
        LinkUse(*session);
        LinkCheck(*session);
        earliest = firstCheck_ == session.get();
    }
    if (earliest && OnEarliestCheckChanged) OnEarliestCheckChanged(now + durationMs);
    return session;
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Find(std::string_view idText) const {
    std::optional<TDSSessionId> id = TDSSessionId::Parse(idText);
    if (!id) return nullptr;
    std::lock_guard guard(lock_);
    auto at = sessions_.find(id->Packed());
    return at == sessions_.end() ? nullptr : at->second;
}

std::shared_ptr<TDSRESTSession> TDSSessionTable::Use(std::string_view idText) {
    std::optional<TDSSessionId> id = TDSSessionId::Parse(idText);
    if (!id) return nullptr;
    const std::int64_t now = Now();
    std::shared_ptr<TDSRESTSession> session;
    {
        std::lock_guard guard(lock_);
        auto at = sessions_.find(id->Packed());
        if (at == sessions_.end()) return nullptr;
        session = at->second;
        if (session->IsValid(now)) {
            UnlinkUse(*session);
            LinkUse(*session);
        }
    }
    if (!session->IsValid(now)) {
        if (session->IdleTooLong(now)) session->SetStatus(TDSSessionStatus::Expired);
        return nullptr;
    }
    session->MarkActivity(now);
    return session;
}

bool TDSSessionTable::Remove(TDSRESTSession &session, TDSSessionStatus status) {
    std::shared_ptr<TDSRESTSession> detached;
    {
        std::lock_guard guard(lock_);
        detached = Detach(session, status);
    }
    return detached != nullptr;
}

void TDSSessionTable::TerminateAll() {
    std::vector<std::shared_ptr<TDSRESTSession>> ended;
    std::lock_guard guard(lock_);
    EvictDownTo(0, ended);
}

std::size_t TDSSessionTable::Count() const {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

std::size_t TDSSessionTable::MaxSessions() const {
    std::lock_guard guard(lock_);
    return maxSessions_;
}

void TDSSessionTable::SetMaxSessions(std::size_t maxSessions) {
    std::vector<std::shared_ptr<TDSRESTSession>> ended;
    std::lock_guard guard(lock_);
    maxSessions_ = maxSessions == 0 ? 1 : maxSessions;
    EvictDownTo(maxSessions_, ended);
}

std::optional<std::int64_t> TDSSessionTable::RunDueChecks(std::int64_t nowMs) {
    std::vector<std::shared_ptr<TDSRESTSession>> ended;
    std::lock_guard guard(lock_);
    // Sessions whose check is rescheduled go behind every check due now, so
    // each session is looked at once per run.
    std::vector<TDSRESTSession *> again;
    while (firstCheck_ && firstCheck_->nextCheck_ <= nowMs) {
        TDSRESTSession &session = *firstCheck_;
        if (session.IdleTooLong(nowMs)) {
            ended.push_back(Detach(session, TDSSessionStatus::Terminated));
        } else {
            UnlinkCheck(session);
            session.nextCheck_ = nowMs + session.Duration();
            again.push_back(&session);
        }
    }
    for (TDSRESTSession *session : again) LinkCheck(*session);
    if (!firstCheck_) return std::nullopt;
    return firstCheck_->nextCheck_;
}

std::optional<std::int64_t> TDSSessionTable::NextCheckDue() const {
    std::lock_guard guard(lock_);
    if (!firstCheck_) return std::nullopt;
    return firstCheck_->nextCheck_;
}

} // namespace ostrel::rest
