/*
 * Connects the published-method table of TOstrelHelper to the REST server. The server gets a class
 * description copied from the table and a factory for objects; each call then reaches
 * TOstrelHelperObject::Invoke, which looks the method up by name and runs it on the object's own
 * helper. The image upload goes through InvokeUpload, so that its outcome reaches the current
 * request as well as the caller.
 */
#include "app/ostrel_helper_class.h"

#include <app/ostrel_helper_published.h>
#include <app/upload_report.h>
#include <rest/protocol/ds_thread_context.h>
#include <rest/protocol/rest_errors.h>
#include <web/isapi_request.h>
#include <web/web_module.h>

#include <string>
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
    // Leaves the switch, so that the last return also covers a value outside the enumerators.
    case TParameterDirection::ReturnValue:
        break;
    }
    return rest::TDSParameterDirection::ReturnValue;
}

rest::TDSClassInfo ClassInfoOf(const TPublishedClass &published) {
    rest::TDSClassInfo info{std::u16string(published.Name), {}};
    for (const TPublishedMethod &method : published.Methods) {
        // The reference points into info.Methods and is good only until the next emplace_back, so
        // it stays within this round.
        rest::TDSMethodInfo &entry = info.Methods.emplace_back(rest::TDSMethodInfo{std::u16string(method.Name), {}});
        for (const TPublishedParameter &parameter : method.Parameters)
            entry.Parameters.push_back(
                {std::u16string(parameter.Name), DirectionOf(parameter.Direction), std::u16string(parameter.TypeName)});
    }
    return info;
}

// Runs updateUploadImage and tells the server through the request that
// carried it what became of the upload, for the server's figures and its
// log; the method itself knows no request.
std::u16string InvokeUpload(const TPublishedMethod &method, TOstrelHelper &instance,
                            std::span<const TMethodArgument> arguments) {
    // Without a current web module there is no request to report to, and the method runs
    // unreported.
    web::TWebModule *module = rest::CurrentDSWebModule();
    if (!module)
        return method.Invoke(instance, arguments);
    web::TISAPIRequest &request = module->Request();
    std::u16string reply;
    try {
        reply = method.Invoke(instance, arguments);
    } catch (const std::exception &error) {
        // Reported first, then thrown on, so the caller still sees the error.
        ReportUploadFailure(request, error);
        throw;
    }
    ReportUploadReply(request, reply);
    return reply;
}

class TOstrelHelperObject final : public rest::TDSServerObject {
public:
    rest::TDSMethodResult Invoke(const rest::TDSMethodInfo &method,
                                 const std::vector<rest::TDSArgument> &arguments) override {
        const TPublishedMethod *published = FindPublishedMethod(method.Name);
        if (!published)
            throw rest::EDSRESTException(method.Name + u" is not a method of TOstrelHelper");
        // One value per argument in the same order. The texts are views into `arguments`, which
        // must stay unchanged until the method returns.
        std::vector<TMethodArgument> values;
        values.reserve(arguments.size());
        for (const rest::TDSArgument &argument : arguments) {
            // A text where a JSON object is expected is no object: Json stays null.
            values.push_back({argument.ArgumentKind == rest::TDSArgument::Kind::Text
                                  ? std::u16string_view(argument.Text)
                                  : std::u16string_view(),
                              argument.ArgumentKind == rest::TDSArgument::Kind::Json ? argument.Json : nullptr});
        }
        // Compares the table's own name, so the lookup alone decides which spellings of the caller
        // count.
        if (published->Name == u"updateUploadImage")
            return InvokeUpload(*published, instance_, values);
        return published->Invoke(instance_, values);
    }

private:
    TOstrelHelper instance_;
};

} // namespace

rest::TDSPersistentClass OstrelHelperPersistentClass() {
    rest::TDSPersistentClass persistentClass;
    persistentClass.ClassInfo = ClassInfoOf(TOstrelHelperClass());
    // Each call makes a new object with its own helper and gives it to the caller.
    persistentClass.CreateInstance = [] { return std::make_unique<TOstrelHelperObject>(); };
    return persistentClass;
}

} // namespace ostrel::app
