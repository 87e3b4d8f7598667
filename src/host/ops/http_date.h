#pragma once
// Time stamps the server writes: the Date header and the access log's
// time. Both are formatted at most once a second per thread and with fixed
// English names, whatever locale the extension sets for the process.

#include <ctime>
#include <string_view>

namespace ostrel::host {

// "Sun, 06 Nov 1994 08:49:37 GMT" for now.
std::string_view HttpDateNow();

// "06/Nov/1994:08:49:37 +0100" in local time, for the given moment.
std::string_view LogTime(std::time_t when);

} // namespace ostrel::host
