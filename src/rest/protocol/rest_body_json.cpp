#include "rest/protocol/rest_body_json.h"

#include "rest/protocol/rest_errors.h"
#include "rest/protocol/rest_json_text.h"

#include <platform/code_page.h>
#include <platform/json/json_document.h>

#include <algorithm>

namespace ostrel::rest {
namespace {

// Compact JSON text of a value, strings escaped as in the replies.
void AppendJsonText(std::string &out, const platform::TJSONValue &value) {
    switch (value.Kind()) {
    case platform::TJSONKind::Null:
        out += "null";
        return;
    case platform::TJSONKind::False:
        out += "false";
        return;
    case platform::TJSONKind::True:
        out += "true";
        return;
    case platform::TJSONKind::Number:
        out += value.AsNumber()->JsonText();
        return;
    case platform::TJSONKind::String:
        AppendJsonString(out, value.Value());
        return;
    case platform::TJSONKind::Array: {
        const platform::TJSONArray &array = *value.AsArray();
        out += '[';
        for (std::size_t i = 0; i < array.Count(); ++i) {
            if (i)
                out += ',';
            AppendJsonText(out, array.Items(i));
        }
        out += ']';
        return;
    }
    case platform::TJSONKind::Object: {
        const platform::TJSONObject &object = *value.AsObject();
        out += '{';
        for (std::size_t i = 0; i < object.Count(); ++i) {
            if (i)
                out += ',';
            AppendJsonString(out, object.Pairs(i).Name());
            out += ':';
            AppendJsonText(out, object.Pairs(i).JsonValue());
        }
        out += '}';
        return;
    }
    }
}

// The values of a body take at most one and a half times its size: the
// host holds the body and this layer its text besides, and a request stays
// under four times its body. Any small body may take what its few values
// need.
std::size_t MaxValueBytes(std::size_t bodySize) {
    constexpr std::size_t kSmallBody = std::size_t{64} * 1024;
    return std::max(bodySize + bodySize / 2, kSmallBody);
}

} // namespace

struct TDSRequestBody::TImpl {
    platform::TJSONDocument Document;
};

TDSRequestBody::TDSRequestBody(platform::TTextBuffer bytes) {
    const std::size_t bound = MaxValueBytes(bytes.Size());
    std::optional<platform::TJSONDocument> document = platform::TJSONDocument::Parse(std::move(bytes), nullptr, bound);
    if (!document)
        throw EDSRESTException(u"Message content is not a valid JSON value.");
    impl_ = std::make_unique<TImpl>(TImpl{std::move(*document)});
}

TDSRequestBody::~TDSRequestBody() = default;

const platform::TJSONValue &TDSRequestBody::Value() const {
    return impl_->Document.Root();
}

std::optional<std::vector<const platform::TJSONValue *>> TDSRequestBody::ParametersArray() const {
    const platform::TJSONObject *object = Value().AsObject();
    if (!object || object->Count() != 1 || object->Pairs(0).Utf8Name() != "_parameters")
        return std::nullopt;
    const platform::TJSONArray *array = object->Pairs(0).JsonValue().AsArray();
    if (!array)
        return std::nullopt;
    std::vector<const platform::TJSONValue *> elements;
    elements.reserve(array->Count());
    for (std::size_t i = 0; i < array->Count(); ++i)
        elements.push_back(&array->Items(i));
    return elements;
}

std::u16string JsonArgumentText(const platform::TJSONValue &value) {
    switch (value.Kind()) {
    case platform::TJSONKind::String:
    case platform::TJSONKind::Number:
    case platform::TJSONKind::True:
    case platform::TJSONKind::False:
        return value.Value();
    case platform::TJSONKind::Null:
        return u"";
    default: {
        std::string json;
        AppendJsonText(json, value);
        return platform::AnsiToUtf16(json); // ASCII: every other character is escaped
    }
    }
}

} // namespace ostrel::rest
