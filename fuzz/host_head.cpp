// A request head as the connection reads it: Boost.Beast's parser fed the
// bytes in two pieces (the fold check sees what each call used), then the
// server's own checks on target, codings and fields, and the path decoded.

#include "fuzz_input.h"

#include <exchange/request_target.h>
#include <http1/head_reader.h>
#include <http1/request_checks.h>

#include <boost/beast/http/error.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::host;
    namespace http = boost::beast::http;
    if (size == 0)
        return 0;
    const std::size_t cut = data[0] % (size + 1);
    std::string_view input = ostrel::fuzz::Bytes(data + 1, size - 1);

    RequestParser parser;
    parser.header_limit(8192);
    parser.body_limit(1 << 20);
    const std::string_view pieces[] = {input.substr(0, std::min(cut, input.size())),
                                       input.substr(std::min(cut, input.size()))};
    std::string pending;
    for (const std::string_view piece : pieces) {
        pending += piece;
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        if (HasObsFold(std::string_view(pending).substr(0, used)))
            return 0;
        pending.erase(0, used);
        if (ec && ec != http::error::need_more)
            return 0;
        if (parser.is_header_done())
            break;
    }
    if (!parser.is_header_done())
        return 0;
    const auto &request = parser.get();
    SplitTarget split;
    if (SplitRequestTarget(request.target(), split) != TargetProblem::None)
        return 0;
    if (CheckRequestHead(request.version(), request.target(), split.query, request, HeadLimits{}) != 0)
        return 0;
    std::string decoded;
    if (DecodePath(split.path, decoded) != TargetProblem::None)
        return 0;
    RouteRequest(decoded, "/scripts/OstrelHelper.dll");
    return 0;
}
