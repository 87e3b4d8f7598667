#pragma once
// The server's version, as --version and the start line give it.

#include <string_view>

namespace ostrel::host {

inline constexpr std::string_view kVersion = OSTREL_VERSION;

} // namespace ostrel::host
