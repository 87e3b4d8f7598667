#pragma once
// --check: the setup the server would start with, checked without serving
// it, for an operator (nginx -t) and for the packaged unit's ExecStartPre.
// The listen addresses resolve, the TLS certificate and key load, the
// access log opens, the identity exists, the extension's file and folder
// open, and each session folder takes a new file under the identity that
// calls the extension. Ports are not bound: another process may hold one
// until the server starts.

#include "config/settings.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::host {

// One line per problem; none when the server could start with this setup.
std::vector<std::string> CheckSetup(const Settings &settings, const std::filesystem::path &extensionPath);

} // namespace ostrel::host
