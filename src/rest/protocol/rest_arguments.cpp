#include "rest/protocol/rest_arguments.h"

#include "rest/protocol/rest_errors.h"
#include "rest/protocol/rest_path.h"

#include <optional>

namespace ostrel::rest {
namespace {

std::u16string ConsumedOnlyMessage(const std::u16string &key, std::size_t filled, std::size_t pathArguments) {
    std::u16string message = u"Server method " + key + u" consumed only ";
    for (char c : std::to_string(filled))
        message += static_cast<char16_t>(c);
    message += u" input parameters out of ";
    for (char c : std::to_string(pathArguments))
        message += static_cast<char16_t>(c);
    message += u". Either call with more parameters or change method definition.";
    return message;
}

// A JSON value for a text parameter becomes text; for a JSON parameter it stays.
TDSArgument FromJson(const TDSParameterInfo &parameter, const platform::TJSONValue &value) {
    if (IsTextParameter(parameter))
        return TDSArgument::MakeText(JsonArgumentText(value));
    return TDSArgument::MakeJson(value);
}

} // namespace

bool IsTextParameter(const TDSParameterInfo &parameter) {
    return parameter.TypeName == u"string";
}

TDSCallArguments FillArguments(const TDSServerMethod &method, const std::vector<std::string_view> &pathArguments,
                               const std::function<platform::TTextBuffer()> &readBody) {
    TDSCallArguments call;
    call.Values.reserve(method.InputCount);
    std::size_t nextPath = 0;
    bool bodyRead = false;
    std::optional<std::vector<const platform::TJSONValue *>> parameters;
    std::size_t nextParameter = 0;
    bool wholeBodyGiven = false;

    for (const TDSParameterInfo &parameter : method.MethodInfo->Parameters) {
        if (!IsInputParameter(parameter))
            continue;
        if (nextPath < pathArguments.size()) {
            std::u16string text = DecodePathSegment(pathArguments[nextPath++]);
            call.Values.push_back(text == u"null" ? TDSArgument::MakeNull() : TDSArgument::MakeText(std::move(text)));
            continue;
        }
        if (!bodyRead && readBody) {
            bodyRead = true;
            platform::TTextBuffer bytes = readBody();
            if (!bytes.Empty()) {
                call.Body = std::make_unique<TDSRequestBody>(std::move(bytes));
                parameters = call.Body->ParametersArray();
            }
        }
        if (call.Body && parameters) {
            call.Values.push_back(nextParameter < parameters->size()
                                      ? FromJson(parameter, *(*parameters)[nextParameter])
                                      : TDSArgument::MakeNull());
            ++nextParameter;
        } else if (call.Body && !wholeBodyGiven) {
            wholeBodyGiven = true;
            call.Values.push_back(FromJson(parameter, call.Body->Value()));
        } else {
            call.Values.push_back(TDSArgument::MakeNull());
        }
    }
    if (nextPath < pathArguments.size())
        throw EDSRESTException(ConsumedOnlyMessage(method.Key, method.InputCount, pathArguments.size()));
    return call;
}

} // namespace ostrel::rest
