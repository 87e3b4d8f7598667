/*
 * Tells whether the running process is httpd.exe, from the last component of its executable's
 * path, ignoring ASCII case.
 */
#include "platform/host_check.h"

#include <filesystem>
#include <system_error>

namespace ostrel::platform {

bool IsHttpdExecutable(std::string_view executablePath) {
    constexpr std::string_view expected = "httpd.exe";
    std::size_t slash = executablePath.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
    if (name.size() != expected.size())
        return false;
    // Lengths are equal here, so indexing expected stays in range; "HTTPD.EXE" matches, "httpd"
    // has already failed.
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != expected[i])
            return false;
    }
    return true;
}

std::string HostExecutablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link gives an empty path, which HostIsHttpd then answers with false.
    return error ? std::string() : path.string();
}

bool HostIsHttpd() {
    return IsHttpdExecutable(HostExecutablePath());
}

} // namespace ostrel::platform
