#include "app/ostrel_helper_class.h"

#include <app/ostrel_helper_published.h>
#include <rest/protocol/rest_errors.h>

#include <vector>

namespace ostrel::app {
namespace {

rest::TDSParameterDirection DirectionOf(TParameterDirection direction) {
    switch (direction) {
    case TParameterDirection::Input:
        return rest::TDSParameterDirection::Input;
    case TParameterDirection::Output:
        return rest::TDSParameterDirection::Output;
    case TParameterDirection::InputOutput:
        return rest::TDSParameterDirection::InputOutput;
    case TParameterDirection::ReturnValue:
        break;
    }
    return rest::TDSParameterDirection::ReturnValue;
}

rest::TDSClassInfo ClassInfoOf(const TPublishedClass &published) {
    rest::TDSClassInfo info{std::u16string(published.Name), {}};
    for (const TPublishedMethod &method : published.Methods) {
        rest::TDSMethodInfo &entry = info.Methods.emplace_back(rest::TDSMethodInfo{std::u16string(method.Name), {}});
        for (const TPublishedParameter &parameter : method.Parameters)
            entry.Parameters.push_back(
                {std::u16string(parameter.Name), DirectionOf(parameter.Direction), std::u16string(parameter.TypeName)});
    }
    return info;
}

class TOstrelHelperObject final : public rest::TDSServerObject {
public:
    rest::TDSMethodResult Invoke(const rest::TDSMethodInfo &method,
                                 const std::vector<rest::TDSArgument> &arguments) override {
        const TPublishedMethod *published = FindPublishedMethod(method.Name);
        if (!published)
            throw rest::EDSRESTException(method.Name + u" is not a method of TOstrelHelper");
        std::vector<TMethodArgument> values;
        values.reserve(arguments.size());
        for (const rest::TDSArgument &argument : arguments) {
            // A text where a JSON object is expected is no object: Json stays null.
            values.push_back({argument.ArgumentKind == rest::TDSArgument::Kind::Text
                                  ? std::u16string_view(argument.Text)
                                  : std::u16string_view(),
                              argument.ArgumentKind == rest::TDSArgument::Kind::Json ? argument.Json : nullptr});
        }
        return published->Invoke(instance_, values);
    }

private:
    TOstrelHelper instance_;
};

} // namespace

rest::TDSPersistentClass OstrelHelperPersistentClass() {
    rest::TDSPersistentClass persistentClass;
    persistentClass.ClassInfo = ClassInfoOf(TOstrelHelperClass());
    persistentClass.CreateInstance = [] { return std::make_unique<TOstrelHelperObject>(); };
    return persistentClass;
}

} // namespace ostrel::app
