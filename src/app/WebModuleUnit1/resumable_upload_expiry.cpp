#include "app/resumable_upload_expiry.h"

#include <utility>

namespace ostrel::app {

void ScheduleResumableUploadExpiry(rest::TDBXScheduler &scheduler, const tus::TTusUploadStore &store,
                                   std::chrono::milliseconds period, std::function<tus::TTusTime()> clock) {
    // The job runs on the scheduler's own thread, so the scheduler outlives it.
    scheduler.AddEvent(
        [&scheduler, store, period, clock = std::move(clock)] {
            ScheduleResumableUploadExpiry(scheduler, store, period, clock);
            store.RemoveExpired(clock());
        },
        period);
}

} // namespace ostrel::app
