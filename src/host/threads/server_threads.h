#pragma once
// The server's own threads that call into the extension. The extension may
// block in ReadClient or WriteClient (in direct mode it does all its work
// on the calling thread), so it runs here unless it has shown that it only
// hands requests off (see CallPlacement). A fixed set of threads, created
// once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::host {

class ServerJob {
public:
    virtual void RunOnServerThread() noexcept = 0;

protected:
    ~ServerJob() = default;
};

class ServerThreads {
public:
    explicit ServerThreads(std::size_t count);
    ~ServerThreads();
    ServerThreads(const ServerThreads &) = delete;
    ServerThreads &operator=(const ServerThreads &) = delete;

    // The job must stay alive until it has run.
    void Submit(ServerJob &job);

    // Runs what is queued, then ends the threads. True when all ended within
    // the time; threads still busy past it are left to end on their own.
    bool Stop(std::chrono::milliseconds within);

private:
    void Loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<ServerJob *> queue_;
    bool stopping_ = false;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;
};

} // namespace ostrel::host
