#pragma once
// Abandoned resumable uploads are removed by the process's scheduler.

#include <rest/sessions/dbx_scheduler.h>
#include <tus/tus_upload_store.h>

#include <chrono>
#include <functional>

namespace ostrel::app {

inline constexpr std::chrono::minutes kResumableUploadSweep{10};

// Removes the expired uploads of `store` every `period`, the first time one
// period from now. Each sweep schedules the next before it runs, so a sweep
// that fails does not end them.
void ScheduleResumableUploadExpiry(rest::TDBXScheduler &scheduler, const tus::TTusUploadStore &store,
                                   std::chrono::milliseconds period = kResumableUploadSweep,
                                   std::function<tus::TTusTime()> clock = &std::chrono::system_clock::now);

} // namespace ostrel::app
