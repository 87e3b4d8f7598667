#pragma once
// The signals the server acts on (SIGINT and SIGTERM stop it, SIGHUP reloads
// the TLS pair, SIGUSR1 reopens the access log) are taken by the control
// thread alone. Every other thread, the extension's included, starts with
// them blocked, so that a signal never goes to a thread that is inside the
// extension or asleep where it cannot act on it (a sanitizer's runtime, for
// one, holds a signal back until the thread that took it wakes).

namespace ostrel::host {

// On the main thread before any other starts: the threads it starts, and
// theirs, inherit the mask. A signal that comes meanwhile waits.
void BlockControlSignals() noexcept;
// On the control thread, once it runs: a signal that waited is taken now.
void TakeControlSignalsHere() noexcept;

} // namespace ostrel::host
