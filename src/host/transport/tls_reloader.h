#pragma once
// Loads the TLS certificate and key again on a thread of its own, so that a
// file that is slow to read (a stalled network mount) never holds up the
// control thread, which accepts connections and answers the metrics. A
// request made while a load runs is taken up once that one has ended;
// several such requests make one more load.
//
// Request() may be called from any thread. The report is called on the
// reloader's thread, once per load: with nothing when the new pair is in
// use, or with why it was refused (the current pair then stays in use).

#include "transport/tls_context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::host {

class TlsReloader {
public:
    using Report = std::function<void(const std::optional<std::string> &problem)>;

    TlsReloader(TlsContext &tls, Report report);
    // Waits for a load in progress.
    ~TlsReloader();
    TlsReloader(const TlsReloader &) = delete;
    TlsReloader &operator=(const TlsReloader &) = delete;

    // Returns at once.
    void Request();

private:
    void Run();

    TlsContext &tls_;
    Report report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false; // under mutex_
    bool stopping_ = false;  // under mutex_
    std::thread thread_;     // last: it runs with the members above
};

} // namespace ostrel::host
