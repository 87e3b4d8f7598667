#pragma once
// The error classes raised by the web layer.

#include <platform/errors.h>

namespace ostrel::web {

// Raised when the module pool cannot lend an instance.
OSTREL_DECLARE_ERROR(EWebBrokerException, platform::Exception);

} // namespace ostrel::web
