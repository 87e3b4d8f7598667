#include "terminate_threads.h"

#include <rest/dbx_scheduler.h>
#include <rest/ds_session_manager.h>

namespace ostrel::app {

void TerminateThreads() {
    rest::TDSSessionManager::Release();
    rest::TDBXScheduler::Release();
}

} // namespace ostrel::app
