#pragma once
// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT" out; that form, the obsolete
// RFC 850 form and the asctime form in.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

using SystemTime = std::chrono::system_clock::time_point;

std::string FormatHttpDate(SystemTime time);
// Nothing for text that is not a whole date in one of the three forms.
std::optional<SystemTime> ParseHttpDate(std::string_view text);

} // namespace ostrel::platform
