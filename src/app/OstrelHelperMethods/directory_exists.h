#pragma once

#include <string>

namespace ostrel::app {

// Whether a folder is at `path`. A link counts when it leads to a folder that
// can be opened.
bool DirectoryExists(const std::string &path);

} // namespace ostrel::app
