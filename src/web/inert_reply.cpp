#include "web/inert_reply.h"

#include "web/isapi_request.h"

namespace ostrel::web {

void MarkInert(TISAPIResponse &response) {
    response.SetCustomHeader(u"X-Content-Type-Options", u"nosniff");
    response.SetCustomHeader(u"Content-Security-Policy", u"sandbox");
}

} // namespace ostrel::web
