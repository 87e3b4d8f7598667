#pragma once
// TOstrelHelper, the server-method class published to remote clients.

#include "platform/errors.h"
#include "platform/json/json_value.h"

#include <string>
#include <string_view>

namespace ostrel::app {

// A call without the arguments a method needs: no JSON object for
// updateUploadImage, or an object without a member that it reads.
OSTREL_DECLARE_ERROR(EMethodArgumentError, platform::Exception);

// Keeps no state: any instance may serve any call, on any thread.
class TOstrelHelper {
public:
    std::u16string EchoString(const std::u16string &Value);
    // Reverses the UTF-16 code units one by one.
    std::u16string ReverseString(const std::u16string &Value);
    // Stores the image of `jsonObj` in its session folder below "MobileLog"
    // beside this library. `jsonObj` stays the caller's.
    std::u16string updateUploadImage(const platform::TJSONObject *jsonObj);
};

// updateUploadImage with the library's own path given, as it is reported.
std::u16string UpdateUploadImage(const platform::TJSONObject *object, std::u16string_view dllPath);

} // namespace ostrel::app
