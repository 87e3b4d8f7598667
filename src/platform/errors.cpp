#include "platform/errors.h"

#include "platform/code_page.h"

namespace ostrel::platform {

Exception::Exception(std::u16string message) : message_(std::move(message)), utf8_(Utf16ToUtf8(message_)) {}

} // namespace ostrel::platform
