/*
 * Raises the process's limit of open files and works out from such a limit how many connections to
 * allow by default.
 */
#include "config/open_file_limit.h"

#include <algorithm>

#include <sys/resource.h>

namespace ostrel::host {

OpenFileLimit RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still bounded by the kernel's nr_open.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // Tries 1048576 instead; if that fails too, the old limit stays, and the reading below
            // reports what holds.
            raised.rlim_cur = 1 << 20;
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const auto value = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v); };
    return {value(before), value(limit.rlim_cur), value(limit.rlim_max)};
}

std::uint64_t ReservedOpenFiles(std::uint64_t openFiles) {
    return std::max<std::uint64_t>(1024, openFiles / 16);
}

// With 65536 files, 4096 are reserved and 61440 remain. With 1024 the reserve would take
// everything, so half is used: 512. The clamp makes 0 files still give 1 connection.
std::size_t DefaultConnectionLimit(std::uint64_t openFiles) {
    const std::uint64_t reserve = ReservedOpenFiles(openFiles);
    const std::uint64_t usable = openFiles > 2 * reserve ? openFiles - reserve : openFiles / 2;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(usable, 1, kMaxDefaultConnections));
}

} // namespace ostrel::host
