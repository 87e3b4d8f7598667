#include "rest/ds_rest_web_dispatcher.h"

namespace ostrel::rest {

bool TDSRESTWebDispatcher::DispatchRequest(web::TWebModule &, web::TISAPIRequest &, web::TISAPIResponse &) {
    // The REST protocol is not answered here yet; until it is, requests pass on.
    return false;
}

} // namespace ostrel::rest
