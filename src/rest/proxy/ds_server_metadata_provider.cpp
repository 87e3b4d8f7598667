#include "rest/proxy/ds_server_metadata_provider.h"

#include "rest/protocol/rest_errors.h"
#include "rest/server/ds_server.h"

#include <platform/code_page.h>

#include <rapidjson/document.h>

#include <map>
#include <variant>

namespace ostrel::rest {
namespace {

std::u16string Text(const rapidjson::Value &object, const char *member) {
    const auto found = object.FindMember(member);
    if (found == object.MemberEnd() || !found->value.IsString())
        throw EDSRESTException(u"DSAdmin's description lacks \"" + platform::Utf8ToUtf16(member) + u"\"");
    return platform::Utf8ToUtf16(std::string_view(found->value.GetString(), found->value.GetStringLength()));
}

TDSParameterDirection DirectionOf(const std::u16string &name) {
    if (name == u"in")
        return TDSParameterDirection::Input;
    if (name == u"out")
        return TDSParameterDirection::Output;
    if (name == u"inout")
        return TDSParameterDirection::InputOutput;
    if (name == u"return")
        return TDSParameterDirection::ReturnValue;
    throw EDSRESTException(u"Unknown parameter direction \"" + name + u"\"");
}

// Runs one DSAdmin method on its own instance, as an in-process call would.
rapidjson::Document CallAdmin(const TDSServer &server, std::u16string_view methodName) {
    const TDSServerMethod *method = server.FindMethod(u"DSAdmin." + std::u16string(methodName));
    if (!method || !method->Class || !method->MethodInfo)
        throw EDSRESTException(u"DSAdmin." + std::u16string(methodName) +
                               u" method not found in the server method list");
    const auto instance = method->Class->CreateInstance();
    const TDSMethodResult result = instance->Invoke(*method->MethodInfo, {});
    const auto *json = std::get_if<TDSJsonText>(&result);
    rapidjson::Document document;
    if (!json || document.Parse(json->Json.c_str()).HasParseError() || !document.IsArray())
        throw EDSRESTException(u"DSAdmin." + std::u16string(methodName) + u" gave no JSON array");
    return document;
}

} // namespace

std::vector<TDSClassInfo> TDSServerMetaDataProvider::ReadClasses() {
    if (!Server)
        throw EDSRESTException(u"The metadata provider has no server");
    const rapidjson::Document methods = CallAdmin(*Server, u"GetServerMethods");
    const rapidjson::Document parameters = CallAdmin(*Server, u"GetServerMethodParameters");

    std::vector<TDSClassInfo> classes;
    std::map<std::u16string, TDSMethodInfo *> byAlias;
    for (const auto &entry : methods.GetArray()) {
        if (!entry.IsObject())
            throw EDSRESTException(u"DSAdmin's method list holds a value that is no object");
        const std::u16string className = Text(entry, "ClassName");
        if (classes.empty() || classes.back().Name != className)
            classes.push_back({className, {}});
        classes.back().Methods.push_back({Text(entry, "MethodName"), {}});
    }
    // Pointers are taken once the vectors have stopped growing.
    for (auto &cls : classes)
        for (auto &method : cls.Methods)
            byAlias[cls.Name + u"." + method.Name] = &method;
    for (const auto &entry : parameters.GetArray()) {
        if (!entry.IsObject())
            throw EDSRESTException(u"DSAdmin's parameter list holds a value that is no object");
        const auto method = byAlias.find(Text(entry, "MethodAlias"));
        if (method == byAlias.end())
            throw EDSRESTException(u"DSAdmin describes a parameter of an unknown method");
        method->second->Parameters.push_back(
            {Text(entry, "Name"), DirectionOf(Text(entry, "Direction")), Text(entry, "TypeName")});
    }
    return classes;
}

} // namespace ostrel::rest
