#include "ops/upload_failure_log.h"

#include <string>

namespace ostrel::host {

void UploadFailureLog::Failed(std::string_view client, std::string_view reason) const noexcept {
    if (inPeriod_.fetch_add(1, std::memory_order_relaxed) >= kBurst || !log_.Enabled(LogLevel::Warning))
        return;
    try {
        std::string line = "upload failed from ";
        line += client;
        line += ": ";
        // A reason may quote what the client sent, at any length.
        line += reason.substr(0, Log::kMaxMessage);
        log_.Warning(line);
    } catch (...) {
        // No memory for the line: the metrics still count the failure.
    }
}

void UploadFailureLog::EndPeriod() const noexcept {
    const std::uint64_t failures = inPeriod_.exchange(0, std::memory_order_relaxed);
    if (failures <= kBurst)
        return;
    try {
        log_.Warning(std::to_string(failures - kBurst) + " more uploads failed within " +
                     std::to_string(kPeriod.count()) + " s than were logged one by one");
    } catch (...) {
    }
}

} // namespace ostrel::host
