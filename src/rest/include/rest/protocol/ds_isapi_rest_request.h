#pragma once
// The REST protocol's view of a web-layer request.

#include <rest/protocol/ds_rest_request.h>

namespace ostrel::web {
class TISAPIRequest;
class TISAPIResponse;
} // namespace ostrel::web

namespace ostrel::rest {

class TDSISAPIRESTRequest final : public TDSRESTRequest {
public:
    explicit TDSISAPIRESTRequest(web::TISAPIRequest &request) : request_(request) {}

    std::string Method() const override;
    std::string RawPathInfo() const override;
    std::string Query() const override;
    std::string Header(std::string_view name) const override;
    // The preloaded bytes, then ReadClient until the announced length is
    // reached or a read gives nothing. Never more than announced.
    platform::TTextBuffer ReadBody() override;

private:
    web::TISAPIRequest &request_;
};

// Status, reason phrase, body and headers into the web layer's reply.
void CopyRESTReply(const TDSRESTReply &reply, web::TISAPIResponse &response);

} // namespace ostrel::rest
