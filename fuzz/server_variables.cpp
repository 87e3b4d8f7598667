// Server variables and header look-ups over the fields of a parsed head:
// the names asked for come from the input, beside every name the extension
// asks for.

#include "fuzz_input.h"

#include <exchange/server_variables.h>
#include <http1/head_reader.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::host;
    const auto parts = ostrel::fuzz::SplitInput(ostrel::fuzz::Bytes(data, size), 2);
    RequestParser parser;
    parser.header_limit(8192);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(parts[1].data(), parts[1].size()), ec);
    if (!parser.is_header_done())
        return 0;
    const auto &request = parser.get();
    RequestFacts facts;
    facts.method = request.method_string();
    facts.rawTarget = request.target();
    facts.version = request.version();
    facts.fields = &request;
    facts.scriptName = "/scripts/OstrelHelper.dll";
    std::string out;
    for (const std::string_view name :
         {parts[0], std::string_view("HTTP_URL"), std::string_view("ALL_HTTP"), std::string_view("ALL_RAW"),
          std::string_view("HTTP_HOST"), std::string_view("HTTP_PRAGMA"), std::string_view("CONTENT_TYPE"),
          std::string_view("HTTP_IF_MODIFIED_SINCE"), std::string_view("HTTP_AUTHORIZATION")}) {
        LookUpServerVariable(facts, name, out);
        LookUpHeader(request, name, out);
    }
    return 0;
}
