#pragma once
// The access log in the combined log format, one line per answered request:
// host - - [time] "request line" status bytes "referer" "user agent".

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ostrel::host {

struct AccessLogEntry {
    std::string_view remoteAddr;
    std::time_t when = 0;
    std::string_view method; // empty when no request line could be read
    std::string_view target;
    unsigned version = 11;
    unsigned status = 0;
    std::uint64_t bodyBytes = 0;
    std::string_view referer;
    std::string_view userAgent;
};

class AccessLog {
public:
    // path empty: no log; "-": standard output. Throws std::runtime_error when
    // the file cannot be opened.
    explicit AccessLog(const std::string &path);
    ~AccessLog();
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;

    bool Enabled() const noexcept { return fd_ >= 0; }
    void Write(const AccessLogEntry &entry) const;
    // Opens the file anew under its name (after a rotation moved it away) and
    // puts it under the same descriptor in one step, so that writers on other
    // threads never meet a closed one. Nothing for standard output. Returns an
    // error text when the file cannot be opened; the old one stays in use.
    std::string Reopen() const;

    // The line as written, without the line feed; exposed for tests.
    static void Format(const AccessLogEntry &entry, std::string &out);

private:
    std::string path_;
    int fd_ = -1;
    bool ownsFd_ = false;
};

} // namespace ostrel::host
