#pragma once
// The reply the extension writes straight to the control block when an error
// escapes request handling: status 500 and a page naming the error.

#include <isapi.h>

#include <exception>
#include <string>
#include <string_view>

namespace ostrel::web {

struct TErrorDescription {
    std::u16string className;
    std::u16string message;
};

// The class name and message of any error: "Exception" for errors that are
// not the system's own.
TErrorDescription DescribeError(std::exception_ptr error);

// Status 500, the status text "500 " and the message, the page's headers with
// its length, then the page.
void SendBoundaryErrorReply(EXTENSION_CONTROL_BLOCK &ecb, const TErrorDescription &error);

} // namespace ostrel::web
