#pragma once
// The number of a process that has ended, for tests of what its leftovers
// look like to a later process.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::testing {

inline pid_t PidOfAnEndedProcess() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

} // namespace ostrel::testing
