#include "rest/server/ds_admin.h"

#include "rest/protocol/rest_errors.h"
#include "rest/protocol/rest_json_text.h"
#include "rest/server/ds_server.h"

namespace ostrel::rest {
namespace {

TDSMethodInfo TableMethod(std::u16string name) {
    return {std::move(name), {{u"ReturnValue", TDSParameterDirection::ReturnValue, u"TJSONArray"}}};
}

void AppendMember(std::string &out, std::string_view name, std::u16string_view value, bool first = false) {
    if (!first)
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    AppendJsonString(out, value);
}

class TDSAdminObject final : public TDSServerObject {
public:
    explicit TDSAdminObject(const TDSServer &server) : server_(server) {}

    TDSMethodResult Invoke(const TDSMethodInfo &method, const std::vector<TDSArgument> &) override {
        if (method.Name == u"GetServerClasses")
            return TDSJsonText{ServerClassesJson(server_)};
        if (method.Name == u"GetServerMethods")
            return TDSJsonText{ServerMethodsJson(server_)};
        if (method.Name == u"GetServerMethodParameters")
            return TDSJsonText{ServerMethodParametersJson(server_)};
        throw EDSRESTException(u"DSAdmin has no method " + method.Name);
    }

private:
    const TDSServer &server_;
};

} // namespace

std::u16string_view DirectionName(TDSParameterDirection direction) {
    switch (direction) {
    case TDSParameterDirection::Input:
        return u"in";
    case TDSParameterDirection::Output:
        return u"out";
    case TDSParameterDirection::InputOutput:
        return u"inout";
    case TDSParameterDirection::ReturnValue:
        return u"return";
    }
    return u"";
}

TDSPersistentClass DSAdminClass(const TDSServer &server) {
    TDSPersistentClass admin;
    admin.ClassInfo.Name = u"DSAdmin";
    admin.ClassInfo.Methods = {TableMethod(u"GetServerClasses"), TableMethod(u"GetServerMethods"),
                               TableMethod(u"GetServerMethodParameters")};
    admin.CreateInstance = [&server] { return std::make_unique<TDSAdminObject>(server); };
    return admin;
}

TDSPersistentClass DSMetadataClass() {
    class TDSMetadataObject final : public TDSServerObject {
        TDSMethodResult Invoke(const TDSMethodInfo &method, const std::vector<TDSArgument> &) override {
            throw EDSRESTException(u"DSMetadata has no method " + method.Name);
        }
    };
    TDSPersistentClass metadata;
    metadata.ClassInfo.Name = u"DSMetadata";
    metadata.CreateInstance = [] { return std::make_unique<TDSMetadataObject>(); };
    return metadata;
}

// [{"ClassName":"DSAdmin","LifeCycle":"Session"},...]
std::string ServerClassesJson(const TDSServer &server) {
    std::string out = "[";
    for (const TDSClassInfo &c : server.ClassInfos()) {
        if (out.size() > 1)
            out += ',';
        out += '{';
        AppendMember(out, "ClassName", c.Name, true);
        AppendMember(out, "LifeCycle", server.LifeCycleOf(c.Name));
        out += '}';
    }
    return out + "]";
}

// [{"ClassName":"TOstrelHelper","MethodName":"EchoString","MethodAlias":"TOstrelHelper.EchoString"},...]
std::string ServerMethodsJson(const TDSServer &server) {
    std::string out = "[";
    for (const TDSClassInfo &c : server.ClassInfos()) {
        for (const TDSMethodInfo &m : c.Methods) {
            if (out.size() > 1)
                out += ',';
            out += '{';
            AppendMember(out, "ClassName", c.Name, true);
            AppendMember(out, "MethodName", m.Name);
            AppendMember(out, "MethodAlias", c.Name + u"." + m.Name);
            out += '}';
        }
    }
    return out + "]";
}

// [{"MethodAlias":"TOstrelHelper.EchoString","Name":"Value","Direction":"in","TypeName":"string"},...]
std::string ServerMethodParametersJson(const TDSServer &server) {
    std::string out = "[";
    for (const TDSClassInfo &c : server.ClassInfos()) {
        for (const TDSMethodInfo &m : c.Methods) {
            for (const TDSParameterInfo &p : m.Parameters) {
                if (out.size() > 1)
                    out += ',';
                out += '{';
                AppendMember(out, "MethodAlias", c.Name + u"." + m.Name, true);
                AppendMember(out, "Name", p.Name);
                AppendMember(out, "Direction", DirectionName(p.Direction));
                AppendMember(out, "TypeName", p.TypeName);
                out += '}';
            }
        }
    }
    return out + "]";
}

} // namespace ostrel::rest
