#include "app/ostrel_helper_methods.h"

#include "platform/code_page.h"
#include "platform/module_file_name.h"

#include <algorithm>

namespace ostrel::app {

std::u16string TOstrelHelper::EchoString(const std::u16string &Value) {
    return Value;
}

std::u16string TOstrelHelper::ReverseString(const std::u16string &Value) {
    return std::u16string(Value.rbegin(), Value.rend());
}

std::u16string TOstrelHelper::updateUploadImage(const platform::TJSONObject *jsonObj) {
    // Worked out afresh on each call: nothing about the library is cached.
    return UpdateUploadImage(jsonObj, platform::Utf8ToUtf16(platform::ModuleFileName()));
}

} // namespace ostrel::app
