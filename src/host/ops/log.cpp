/*
 * Builds one error-log line and hands it to the descriptor in a single write. Write drops events
 * past the threshold before doing any work, has Format fill a string kept per thread, and swallows
 * exceptions because it is noexcept. Format replaces what its output string held and does no
 * output itself.
 */
#include "ops/log.h"

#include <cerrno>
#include <cstdio>

namespace ostrel::host {

std::string_view LogLevelName(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Error:
        return "error";
    case LogLevel::Warning:
        return "warn";
    case LogLevel::Info:
        break;
    }
    return "info";
}

void Log::Format(LogLevel level, const timespec &when, std::string_view message, std::string &out) {
    tm local{};
    localtime_r(&when.tv_sec, &local);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // %z gives +0200; ISO 8601 and RFC 3339 write +02:00.
    char zone[8];
    const std::size_t zoneLength = std::strftime(zone, sizeof zone, "%z", &local);
    out.assign(stamp, length);
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(when.tv_nsec / 1000000 % 1000));
    out += millis;
    // "+0200" is split into "+02" and "00" around a colon; a zone of another length is left out.
    if (zoneLength == 5) {
        out.append(zone, 3);
        out += ':';
        out.append(zone + 3, 2);
    }
    out += " [";
    out += LogLevelName(level);
    out += "] ";

    static constexpr char kHex[] = "0123456789ABCDEF";
    // The limit counts bytes after escaping and is tested before each character. An escape takes
    // four bytes, so the text can end up to three bytes past kMaxMessage before the cut mark is
    // added.
    const std::size_t limit = out.size() + kMaxMessage;
    for (const char c : message) {
        if (out.size() >= limit) {
            out += " [cut]";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 messages stay readable.
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    out += '\n';
}

void Log::Write(LogLevel level, std::string_view message) const noexcept {
    if (!Enabled(level))
        return;
    try {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        thread_local std::string line;
        Format(level, now, message, line);
        // A short write to stderr is not retried: the rest of a line after
        // another thread's would be no better than none.
        while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
        }
    } catch (...) {
        // No memory for the line: the event goes unlogged.
    }
}

} // namespace ostrel::host
