#include "terminate_threads.h"

#include <rest/sessions/dbx_scheduler.h>
#include <rest/sessions/ds_session_manager.h>

namespace ostrel::app {

void TerminateThreads() {
    rest::TDSSessionManager::Release();
    rest::TDBXScheduler::Release();
}

} // namespace ostrel::app
