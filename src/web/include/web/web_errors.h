#pragma once
// The error classes raised by the web layer.

#include <platform/errors.h>

namespace ostrel::web {

// Raised when the module pool cannot lend an instance, and for misused actions.
class EWebBrokerException : public platform::Exception {
public:
    using Exception::Exception;
    std::u16string_view ClassName() const noexcept override { return u"EWebBrokerException"; }
};

} // namespace ostrel::web
