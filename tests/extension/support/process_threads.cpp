#include "process_threads.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ostrel::testing {

std::size_t ThreadsNamed(const std::string &name) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

std::size_t ThreadCount() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own along with the process's
    // first other thread: have it there before anything is counted.
    static const bool sanitizerThread = [] {
        std::thread([] {}).join();
        return true;
    }();
    static_cast<void>(sanitizerThread);
#endif
    std::size_t count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++count;
    }
    return count;
}

bool WaitUntilNoThreadNamed(const std::string &name, int limitSeconds) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (ThreadsNamed(name) != 0) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace ostrel::testing
