#include "app/ostrel_helper_published.h"

#include <array>

namespace ostrel::app {
namespace {

using Direction = TParameterDirection;

constexpr std::array<TPublishedParameter, 2> kTextMethodParameters{{
    {u"Value", Direction::Input, u"string"},
    {u"ReturnValue", Direction::ReturnValue, u"string"},
}};
constexpr std::array<TPublishedParameter, 2> kUploadParameters{{
    {u"jsonObj", Direction::Input, u"TJSONObject"},
    {u"ReturnValue", Direction::ReturnValue, u"string"},
}};

void ExpectArguments(std::span<const TMethodArgument> arguments, std::size_t count) {
    if (arguments.size() != count)
        throw EMethodArgumentError(u"Wrong number of arguments.");
}

std::u16string InvokeEchoString(TOstrelHelper &instance, std::span<const TMethodArgument> arguments) {
    ExpectArguments(arguments, 1);
    return instance.EchoString(std::u16string(arguments[0].Text));
}

std::u16string InvokeReverseString(TOstrelHelper &instance, std::span<const TMethodArgument> arguments) {
    ExpectArguments(arguments, 1);
    return instance.ReverseString(std::u16string(arguments[0].Text));
}

std::u16string InvokeUpdateUploadImage(TOstrelHelper &instance, std::span<const TMethodArgument> arguments) {
    ExpectArguments(arguments, 1);
    const platform::TJSONValue *json = arguments[0].Json;
    return instance.updateUploadImage(json ? json->AsObject() : nullptr);
}

constexpr std::array<TPublishedMethod, 3> kMethods{{
    {u"EchoString", kTextMethodParameters, &InvokeEchoString},
    {u"ReverseString", kTextMethodParameters, &InvokeReverseString},
    {u"updateUploadImage", kUploadParameters, &InvokeUpdateUploadImage},
}};

constexpr TPublishedClass kClass{u"TOstrelHelper", kMethods};

} // namespace

const TPublishedClass &TOstrelHelperClass() noexcept {
    return kClass;
}

const TPublishedMethod *FindPublishedMethod(std::u16string_view name) noexcept {
    for (const TPublishedMethod &method : kClass.Methods)
        if (method.Name == name)
            return &method;
    return nullptr;
}

} // namespace ostrel::app
