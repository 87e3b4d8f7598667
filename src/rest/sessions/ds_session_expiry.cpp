/*
 * Keeps a scheduler event pending for the session table's earliest due check. ScheduleAt replaces
 * a pending event when a sooner time is asked for; the event calls Run, which lets the table do
 * its due checks and schedules the time it returns, until no check is left. The table, the
 * scheduler and the object itself are held weakly, so a waiting event keeps none of them alive.
 */
#include "rest/sessions/ds_session_expiry.h"

#include <algorithm>
#include <chrono>

namespace ostrel::rest {

std::shared_ptr<TDSSessionExpiryChecks> TDSSessionExpiryChecks::Create(std::weak_ptr<TDSSessionTable> table,
                                                                       std::weak_ptr<TDBXScheduler> scheduler) {
    // ScheduleAt relies on weak_from_this(), which yields nothing unless a shared_ptr owns the
    // object.
    return std::shared_ptr<TDSSessionExpiryChecks>(new TDSSessionExpiryChecks(std::move(table), std::move(scheduler)));
}

TDSSessionExpiryChecks::TDSSessionExpiryChecks(std::weak_ptr<TDSSessionTable> table,
                                               std::weak_ptr<TDBXScheduler> scheduler)
    : table_(std::move(table)), scheduler_(std::move(scheduler)), ownScheduler_(!scheduler_.expired()) {}

std::shared_ptr<TDBXScheduler> TDSSessionExpiryChecks::Scheduler() const {
    // A scheduler given at construction is never swapped for the shared instance: once it is gone,
    // lock() gives null and ScheduleAt does nothing.
    return ownScheduler_ ? scheduler_.lock() : TDBXScheduler::Instance();
}

void TDSSessionExpiryChecks::ScheduleAt(std::int64_t dueMs) {
    const std::shared_ptr<TDSSessionTable> table = table_.lock();
    const std::shared_ptr<TDBXScheduler> scheduler = Scheduler();
    if (!table || !scheduler)
        return;
    std::lock_guard guard(lock_);
    if (pendingEvent_ != 0) {
        // An earlier run reschedules itself; a later one gives way.
        if (pendingDue_ <= dueMs && pendingOn_.lock() == scheduler)
            return;
        if (auto previous = pendingOn_.lock())
            previous->CancelEvent(pendingEvent_);
        pendingEvent_ = 0;
    }
    // A check already overdue runs at once: due 5000 at time 5200 gives a delay of 0, not -200.
    const std::int64_t delay = std::max<std::int64_t>(0, dueMs - table->Now());
    std::weak_ptr<TDSSessionExpiryChecks> self = weak_from_this();
    // The new number makes an older event that still fires recognisable, so Run does not clear the
    // newer event's id.
    const std::uint64_t generation = ++generation_;
    const TDBXScheduler::TEventId event = scheduler->AddEvent(
        [self, generation] {
            if (auto checks = self.lock())
                checks->Run(generation);
        },
        std::chrono::milliseconds(delay));
    if (event == 0)
        return; // the scheduler is stopping
    pendingEvent_ = event;
    pendingOn_ = scheduler;
    pendingDue_ = dueMs;
}

void TDSSessionExpiryChecks::Run(std::uint64_t generation) {
    {
        // A run that could not be cancelled in time leaves the newer one be.
        std::lock_guard guard(lock_);
        if (generation == generation_)
            pendingEvent_ = 0;
    }
    // lock_ is free again here, as ScheduleAt takes it itself.
    const std::shared_ptr<TDSSessionTable> table = table_.lock();
    if (!table)
        return;
    if (const std::optional<std::int64_t> next = table->RunDueChecks(table->Now()))
        ScheduleAt(*next);
}

} // namespace ostrel::rest
