#pragma once
// A request body read once as JSON text in UTF-8, and the text that a JSON
// value gives a text parameter.

#include <platform/streams/text_buffer.h>
#include <rest/server/ds_server_object.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::rest {

class TDSRequestBody {
public:
    // Raises EDSRESTException "Message content is not a valid JSON value."
    // when `bytes` is not JSON text.
    explicit TDSRequestBody(platform::TTextBuffer bytes);
    TDSRequestBody(const TDSRequestBody &) = delete;
    TDSRequestBody &operator=(const TDSRequestBody &) = delete;
    ~TDSRequestBody();

    const platform::TJSONValue &Value() const;
    // The elements of "_parameters" when the value is an object whose only
    // member is "_parameters" and that member is an array.
    std::optional<std::vector<const platform::TJSONValue *>> ParametersArray() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// A string gives its text, null the empty text, any other value its JSON text.
std::u16string JsonArgumentText(const platform::TJSONValue &value);

} // namespace ostrel::rest
