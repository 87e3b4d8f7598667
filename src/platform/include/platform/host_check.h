#pragma once
// Whether the host process is the web server "httpd.exe", which drives an
// extension on its own threads (the extension then works in direct mode).

#include <string>
#include <string_view>

namespace ostrel::platform {

// True when the file name of `executablePath`, without its folder, is
// "httpd.exe" in any letter case.
bool IsHttpdExecutable(std::string_view executablePath);

// The host process's executable, as /proc/self/exe names it; empty when unknown.
std::string HostExecutablePath();

// IsHttpdExecutable(HostExecutablePath()).
bool HostIsHttpd();

} // namespace ostrel::platform
