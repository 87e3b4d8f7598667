#pragma once
// What the server knows of a published class: its description as data, how
// to create an instance, and how an instance runs a method by name.

#include <rest/server/server_method_info.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::platform {
class TJSONValue;
}

namespace ostrel::rest {

// One input argument of a call: null, a text (from the path) or a JSON value
// parsed from the body, which the call owns for as long as it runs.
struct TDSArgument {
    enum class Kind { Null, Text, Json };
    Kind ArgumentKind = Kind::Null;
    std::u16string Text;
    const platform::TJSONValue *Json = nullptr; // not owned

    static TDSArgument MakeNull() { return {}; }
    static TDSArgument MakeText(std::u16string text) { return {Kind::Text, std::move(text), nullptr}; }
    static TDSArgument MakeJson(const platform::TJSONValue &json) { return {Kind::Json, {}, &json}; }
};

// A method's result: a text, or JSON text that goes into the envelope as is.
struct TDSJsonText {
    std::string Json;
};
using TDSMethodResult = std::variant<std::u16string, TDSJsonText>;

// One instance of a server class; serves the calls of one connection.
class TDSServerObject {
public:
    virtual ~TDSServerObject() = default;
    // Runs `method`, one of the class's published methods, with one argument
    // per input parameter in declaration order. Errors are raised.
    virtual TDSMethodResult Invoke(const TDSMethodInfo &method, const std::vector<TDSArgument> &arguments) = 0;
};

// The class reference that a server class registration hands the server.
struct TDSPersistentClass {
    TDSClassInfo ClassInfo;
    std::function<std::unique_ptr<TDSServerObject>()> CreateInstance;

    explicit operator bool() const { return static_cast<bool>(CreateInstance); }
};

// Input parameters are those of direction Input or InputOutput.
bool IsInputParameter(const TDSParameterInfo &parameter);
std::size_t InputParameterCount(const TDSMethodInfo &method);

} // namespace ostrel::rest
