// The request target on its own: split into path and query, the path
// decoded, and routed to the extension. A decoded path never holds NUL, CR
// or LF, and a routed script name is a prefix of it.

#include "fuzz_input.h"

#include <exchange/request_target.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::host;
    SplitTarget split;
    if (SplitRequestTarget(ostrel::fuzz::Bytes(data, size), split) != TargetProblem::None)
        return 0;
    std::string decoded;
    if (DecodePath(split.path, decoded) != TargetProblem::None)
        return 0;
    if (decoded.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        std::abort();
    const Route route = RouteRequest(decoded, "/scripts/OstrelHelper.dll");
    if (route.kind == RouteKind::Extension && std::string(route.scriptName) + std::string(route.pathInfo) != decoded)
        std::abort();
    return 0;
}
