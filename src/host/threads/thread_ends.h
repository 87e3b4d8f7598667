#pragma once
// The end of a set of threads that a stop waited for.

#include <thread>
#include <vector>

namespace ostrel::host {

// Joins them when all have ended; else detaches them, since a thread still
// inside the extension cannot be made to return, and the process ends it.
inline void JoinOrDetach(std::vector<std::thread> &threads, bool allEnded) {
    for (auto &thread : threads) {
        if (allEnded)
            thread.join();
        else
            thread.detach();
    }
    threads.clear();
}

} // namespace ostrel::host
