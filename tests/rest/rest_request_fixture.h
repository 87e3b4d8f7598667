/*
 * Lets a test set the parts of a request as public fields, which the overrides hand back
 * unchanged, so code written against TDSRESTRequest runs without a web server.
 */
#pragma once
// A REST request held in memory, with a count of body reads.

#include <rest/protocol/ds_rest_request.h>

#include <map>
#include <string>

namespace ostrel::rest::testing {

class TMemoryRESTRequest : public TDSRESTRequest {
public:
    std::string Verb = "GET";
    std::string Path; // RawPathInfo
    std::string QueryText;
    std::map<std::string, std::string> Headers;
    std::string BodyBytes;
    int BodyReads = 0;

    std::string Method() const override { return Verb; }
    std::string RawPathInfo() const override { return Path; }
    std::string Query() const override { return QueryText; }
    std::string Header(std::string_view name) const override {
        // The lookup is exact in letter case, and a missing header reads the same as an empty one.
        auto at = Headers.find(std::string(name));
        return at == Headers.end() ? std::string() : at->second;
    }
    platform::TTextBuffer ReadBody() override {
        ++BodyReads;
        return platform::TTextBuffer(BodyBytes);
    }
};

} // namespace ostrel::rest::testing
