#pragma once
// What the REST protocol reads of a request and writes into a reply, apart
// from the web layer's objects, so the protocol can be driven directly.

#include <platform/streams/text_buffer.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::rest {

class TDSRESTRequest {
public:
    virtual ~TDSRESTRequest() = default;
    // The verb as the client sent it.
    virtual std::string Method() const = 0;
    // The path after the script path, escapes not decoded, without the query.
    virtual std::string RawPathInfo() const = 0;
    virtual std::string Query() const = 0;
    // A header by name ("Pragma", "Accept", "Authorization"); empty when absent.
    virtual std::string Header(std::string_view name) const = 0;
    // The whole body: the bytes that came with the request and the rest of
    // the announced length. Empty when none came with it.
    virtual platform::TTextBuffer ReadBody() = 0;
};

struct TDSRESTReply {
    int StatusCode = 200;
    // Bytes; none means the standard phrase of the status code.
    std::optional<std::string> ReasonPhrase;
    std::string Body;
    // "Pragma", and "Content-Type" for clients that accept application/rest.
    std::vector<std::pair<std::string, std::string>> Headers;

    void SetStatus(int code) {
        StatusCode = code;
        ReasonPhrase.reset();
    }
    // The value of a header, or none.
    std::optional<std::string> HeaderValue(std::string_view name) const;
};

} // namespace ostrel::rest
