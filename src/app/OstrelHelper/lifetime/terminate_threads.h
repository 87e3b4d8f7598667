#pragma once
// The termination hook: stops the REST layer's background work before the
// library is unloaded.

namespace ostrel::app {

// Releases the session manager (ending every REST session), then the
// scheduler (stopping its thread).
void TerminateThreads();

} // namespace ostrel::app
