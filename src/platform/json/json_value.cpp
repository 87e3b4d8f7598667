#include "platform/json/json_value.h"

#include "platform/code_page.h"

#include <algorithm>

namespace ostrel::platform {
namespace {

bool HasLoneSurrogate(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
        else if (c >= 0xD800 && c <= 0xDFFF)
            return true;
    }
    return false;
}

} // namespace

TJSONValue::~TJSONValue() = default;

std::u16string TJSONValue::Value() const {
    return Utf8ToUtf16(Utf8Value());
}

std::string_view TJSONValue::Utf8Value() const noexcept {
    switch (kind_) {
    case TJSONKind::Null:
        return "null";
    case TJSONKind::False:
        return "false";
    case TJSONKind::True:
        return "true";
    case TJSONKind::Number:
    case TJSONKind::String:
        return static_cast<const TJSONText *>(this)->Utf8Text();
    case TJSONKind::Array:
    case TJSONKind::Object:
        break;
    }
    return {};
}

const TJSONObject *TJSONValue::AsObject() const noexcept {
    return kind_ == TJSONKind::Object ? static_cast<const TJSONObject *>(this) : nullptr;
}
const TJSONArray *TJSONValue::AsArray() const noexcept {
    return kind_ == TJSONKind::Array ? static_cast<const TJSONArray *>(this) : nullptr;
}
const TJSONString *TJSONValue::AsString() const noexcept {
    return kind_ == TJSONKind::String ? static_cast<const TJSONString *>(this) : nullptr;
}
const TJSONNumber *TJSONValue::AsNumber() const noexcept {
    return kind_ == TJSONKind::Number ? static_cast<const TJSONNumber *>(this) : nullptr;
}

TJSONText::TJSONText(TJSONKind kind, std::string_view text, bool copy)
    : TJSONValue(kind), owned_(copy ? std::string(text) : std::string()), text_(copy ? std::string_view() : text),
      copied_(copy) {}

TJSONPair::TJSONPair(std::string_view name, bool copy, std::unique_ptr<TJSONValue> value)
    : owned_(copy ? std::string(name) : std::string()), name_(copy ? std::string_view() : name), copied_(copy),
      value_(std::move(value)) {}

std::u16string TJSONPair::Name() const {
    return Utf8ToUtf16(Utf8Name());
}

const TJSONValue *TJSONObject::GetValue(std::string_view utf8Name) const noexcept {
    const auto found =
        std::find_if(pairs_.begin(), pairs_.end(), [&](const TJSONPair &pair) { return pair.Utf8Name() == utf8Name; });
    return found == pairs_.end() ? nullptr : &found->JsonValue();
}

const TJSONValue *TJSONObject::GetValue(std::u16string_view name) const {
    // Names in a document are well-formed; a lone surrogate, which UTF-8
    // cannot carry, matches none of them.
    if (HasLoneSurrogate(name))
        return nullptr;
    return GetValue(std::string_view(Utf16ToUtf8(name)));
}

} // namespace ostrel::platform
