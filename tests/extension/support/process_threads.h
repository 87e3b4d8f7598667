#pragma once
// The threads of this process as the kernel lists them.

#include <cstddef>
#include <string>

namespace ostrel::testing {

// Threads whose kernel name (at most 15 characters) is `name`.
std::size_t ThreadsNamed(const std::string &name);
std::size_t ThreadCount();
// Waits until no thread has that name: threads let go of at a time-out end
// on their own. Gives up (false) after `limitSeconds`.
bool WaitUntilNoThreadNamed(const std::string &name, int limitSeconds = 30);

inline constexpr char kWorkerThreadName[] = "ISAPIWorker";
inline constexpr char kSchedulerThreadName[] = "DBXSchedulerThr"; // "DBXSchedulerThread", cut by the kernel

} // namespace ostrel::testing
