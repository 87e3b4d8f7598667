#pragma once
// The request and reply objects of the web layer, built over one control block.
// (Contract shared by the extension entry and the web module layer; the web
// layer fills in the fields and operations.)

#include <isapi.h>

namespace ostrel::web {

class TISAPIRequest {
public:
    explicit TISAPIRequest(EXTENSION_CONTROL_BLOCK &ecb);
    EXTENSION_CONTROL_BLOCK &ECB() const noexcept { return *ecb_; }

private:
    EXTENSION_CONTROL_BLOCK *ecb_;
};

class TISAPIResponse {
public:
    explicit TISAPIResponse(TISAPIRequest &request);
    TISAPIRequest &Request() const noexcept { return *request_; }
    bool Sent() const noexcept { return sent_; }

private:
    TISAPIRequest *request_;
    bool sent_ = false;
};

} // namespace ostrel::web
