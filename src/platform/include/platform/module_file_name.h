#pragma once
// The full path of the loaded library that holds this code, and its folder.

#include <string>
#include <string_view>

namespace ostrel::platform {

// Full path of the shared object this function is linked into, as the loader
// reports it, with a leading long-path prefix "\\?\" removed.
std::string ModuleFileName();
// The folder of ModuleFileName(), without a trailing separator.
std::string ModuleFolder();

// Keeps that shared object mapped until the process ends, whoever unloads
// it: for a thread that still runs its code after the unload began.
void KeepModuleLoaded() noexcept;

// Removes the four characters "\\?\" when the path begins with them.
std::string StripLongPathPrefix(std::string_view path);

} // namespace ostrel::platform
