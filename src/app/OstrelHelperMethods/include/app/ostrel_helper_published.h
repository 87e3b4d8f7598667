#pragma once
// The published method type information of TOstrelHelper, as data: what the
// REST layer calls methods by and what the proxy generator describes.

#include "app/ostrel_helper_methods.h"

#include <span>
#include <string>
#include <string_view>

namespace ostrel::app {

enum class TParameterDirection { Input, Output, InputOutput, ReturnValue };

struct TPublishedParameter {
    std::u16string_view Name; // "Value", "jsonObj"; the result is "ReturnValue"
    TParameterDirection Direction;
    std::u16string_view TypeName; // "string" or "TJSONObject"
};

// One input argument of a call. A "string" parameter reads Text (a null text
// is the empty text); a "TJSONObject" parameter reads Json, which is null when
// the call got no value or a value that is not an object.
struct TMethodArgument {
    std::u16string_view Text;
    const platform::TJSONValue *Json = nullptr;
};

struct TPublishedMethod {
    std::u16string_view Name;
    // The input parameters in declaration order, then the result.
    std::span<const TPublishedParameter> Parameters;
    // Runs the method with one argument per input parameter; raises
    // EMethodArgumentError for another count, and whatever the method raises.
    std::u16string (*Invoke)(TOstrelHelper &instance, std::span<const TMethodArgument> arguments);
};

struct TPublishedClass {
    std::u16string_view Name;
    std::span<const TPublishedMethod> Methods; // in declaration order
};

const TPublishedClass &TOstrelHelperClass() noexcept;
// The method of that name, exactly as written, or null.
const TPublishedMethod *FindPublishedMethod(std::u16string_view name) noexcept;

} // namespace ostrel::app
