#pragma once
// The error log: one line per event on stderr (the journal under systemd),
// each with its time, its level and its message. A line is one write(2) of
// at most PIPE_BUF bytes, so lines from several threads never mix and need
// no lock; a message is cut to fit, and control bytes in it are escaped so
// that text a client sent cannot forge a line. Events less serious than the
// threshold (--log-level) are dropped.

#include "config/settings.h"

#include <ctime>
#include <string>
#include <string_view>

#include <unistd.h>

namespace ostrel::host {

class Log {
public:
    explicit Log(LogLevel threshold, int fd = STDERR_FILENO) noexcept : threshold_(threshold), fd_(fd) {}

    bool Enabled(LogLevel level) const noexcept { return level <= threshold_; }
    // Any thread.
    void Write(LogLevel level, std::string_view message) const noexcept;
    void Error(std::string_view message) const noexcept { Write(LogLevel::Error, message); }
    void Warning(std::string_view message) const noexcept { Write(LogLevel::Warning, message); }
    void Info(std::string_view message) const noexcept { Write(LogLevel::Info, message); }

    // "2025-06-01T12:00:00.123+02:00 [warn] message\n", in local time.
    static void Format(LogLevel level, const timespec &when, std::string_view message, std::string &out);

    // What of a message a line holds; the rest is cut and marked.
    static constexpr std::size_t kMaxMessage = 3800;

private:
    LogLevel threshold_;
    int fd_;
};

// "error", "warn", "info": as --log-level takes them.
std::string_view LogLevelName(LogLevel level) noexcept;

} // namespace ostrel::host
