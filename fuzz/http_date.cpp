// HTTP dates as If-Modified-Since brings them: parsed, and a parsed date
// written back reads as the same second.

#include "fuzz_input.h"

#include <platform/http_date.h>

#include <chrono>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::platform;
    const auto parsed = ParseHttpDate(ostrel::fuzz::Bytes(data, size));
    if (!parsed)
        return 0;
    const std::string text = FormatHttpDate(*parsed);
    const auto again = ParseHttpDate(text);
    if (!again || std::chrono::floor<std::chrono::seconds>(*again) != std::chrono::floor<std::chrono::seconds>(*parsed))
        std::abort();
    return 0;
}
