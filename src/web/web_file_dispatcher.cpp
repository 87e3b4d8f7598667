#include "web/web_file_dispatcher.h"

namespace ostrel::web {

bool TWebFileDispatcher::DispatchRequest(TWebModule &, TISAPIRequest &, TISAPIResponse &) {
    // Serving files is not written yet; until it is, every request passes on.
    return false;
}

} // namespace ostrel::web
