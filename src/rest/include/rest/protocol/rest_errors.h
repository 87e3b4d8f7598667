#pragma once
// Errors raised by the REST layer; their messages reach the client in the
// error reply.

#include <platform/errors.h>

namespace ostrel::rest {

using Exception = platform::Exception;
OSTREL_DECLARE_ERROR(EDSRESTException, Exception);

} // namespace ostrel::rest
