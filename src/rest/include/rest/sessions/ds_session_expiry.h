#pragma once
// Runs a session table's expiry checks on the scheduler: one event is kept
// pending, at the time of the earliest check, and each run schedules the next.

#include <rest/sessions/dbx_scheduler.h>
#include <rest/sessions/ds_session_table.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrel::rest {

class TDSSessionExpiryChecks : public std::enable_shared_from_this<TDSSessionExpiryChecks> {
public:
    // Neither is owned. Without a scheduler of its own it uses the
    // process-wide one, looked up each time a check is scheduled.
    static std::shared_ptr<TDSSessionExpiryChecks> Create(std::weak_ptr<TDSSessionTable> table,
                                                          std::weak_ptr<TDBXScheduler> scheduler = {});

    // Makes sure a run is pending no later than `dueMs` (the table's clock).
    void ScheduleAt(std::int64_t dueMs);

private:
    TDSSessionExpiryChecks(std::weak_ptr<TDSSessionTable> table, std::weak_ptr<TDBXScheduler> scheduler);
    std::shared_ptr<TDBXScheduler> Scheduler() const;
    void Run(std::uint64_t generation);

    const std::weak_ptr<TDSSessionTable> table_;
    const std::weak_ptr<TDBXScheduler> scheduler_;
    const bool ownScheduler_;
    std::mutex lock_;
    std::uint64_t generation_ = 0; // of the latest scheduled run
    TDBXScheduler::TEventId pendingEvent_ = 0;
    std::weak_ptr<TDBXScheduler> pendingOn_;
    std::int64_t pendingDue_ = 0;
};

} // namespace ostrel::rest
