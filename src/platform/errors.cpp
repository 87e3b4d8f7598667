/*
 * Builds the platform's errors, keeping each message as UTF-16 beside a UTF-8 copy made once at
 * construction.
 */
#include "platform/errors.h"

#include "platform/code_page.h"

#include <system_error>

namespace ostrel::platform {

// The conversion reads the member, since the parameter is already moved from; this needs message_
// declared before utf8_.
Exception::Exception(std::u16string message) : message_(std::move(message)), utf8_(Utf16ToUtf8(message_)) {}

namespace {

// The lead brings the opening quote, the closing one is added here.
std::u16string FileMessage(std::string_view lead, std::string_view path, std::string_view reason) {
    std::string text(lead);
    text.append(path).append("\". ").append(reason);
    return Utf8ToUtf16(text);
}

} // namespace

std::string SystemErrorText(int error) {
    return std::generic_category().message(error);
}

EFOpenError CannotOpenFile(std::string_view path, std::string_view reason) {
    return EFOpenError(FileMessage("Cannot open file \"", path, reason));
}

EFCreateError CannotCreateFile(std::string_view path, std::string_view reason) {
    return EFCreateError(FileMessage("Cannot create file \"", path, reason));
}

} // namespace ostrel::platform
