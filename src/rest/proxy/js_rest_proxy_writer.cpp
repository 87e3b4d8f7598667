#include "rest/proxy/js_rest_proxy_writer.h"

#include <platform/ascii_case.h>
#include <platform/code_page.h>

#include <array>
#include <cstdio>

namespace ostrel::rest {
namespace {

using Direction = TDSParameterDirection;

// Types whose values travel as path segments.
constexpr std::array<std::u16string_view, 24> kScalarTypes = {
    u"string", u"widestring", u"ansistring", u"unicodestring", u"char",     u"widechar",  u"boolean",  u"integer",
    u"int64",  u"smallint",   u"shortint",   u"byte",          u"word",     u"cardinal",  u"longword", u"longint",
    u"uint64", u"single",     u"double",     u"extended",      u"currency", u"tdatetime", u"tdate",    u"ttime"};
// Types that travel as JSON in a request body.
constexpr std::array<std::u16string_view, 8> kJsonTypes = {u"tjsonvalue",  u"tjsonobject", u"tjsonarray",
                                                           u"tjsonstring", u"tjsonnumber", u"tjsontrue",
                                                           u"tjsonfalse",  u"tjsonnull"};

template <std::size_t N>
bool OneOf(const std::array<std::u16string_view, N> &names, std::u16string_view typeName) {
    for (auto name : names)
        if (platform::AsciiSameText(name, typeName))
            return true;
    return false;
}

bool IsInput(const TDSParameterInfo &p) {
    return p.Direction == Direction::Input || p.Direction == Direction::InputOutput;
}
bool IsResult(const TDSParameterInfo &p) {
    return p.Direction == Direction::Output || p.Direction == Direction::InputOutput ||
           p.Direction == Direction::ReturnValue;
}

const char *DirectionText(Direction d) {
    switch (d) {
    case Direction::Input:
        return "in";
    case Direction::Output:
        return "out";
    case Direction::InputOutput:
        return "in/out";
    case Direction::ReturnValue:
        return "return";
    }
    return "in";
}

std::string Utf8(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

// A double-quoted JavaScript string literal.
std::string Literal(std::u16string_view text) {
    std::string out = "\"";
    for (char c : Utf8(text)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

class Text {
public:
    void Line(std::string_view line = {}) {
        out_ += line;
        out_ += "\r\n";
    }
    std::string Take() { return std::move(out_); }

private:
    std::string out_ = "\xEF\xBB\xBF";
};

bool TravelsInUrl(const TDSMethodInfo &method, const TDSRESTCall &call) {
    if (call.Verb != u"GET" && call.Verb != u"DELETE")
        return false;
    for (const auto &p : method.Parameters)
        if (IsInput(p) && !OneOf(kScalarTypes, p.TypeName))
            return false;
    return true;
}

std::string ArgumentList(const TDSMethodInfo &method) {
    std::string list;
    for (const auto &p : method.Parameters) {
        if (!IsInput(p))
            continue;
        if (!list.empty())
            list += ", ";
        list += Utf8(p.Name);
    }
    return list;
}

std::size_t InputCount(const TDSMethodInfo &method) {
    std::size_t n = 0;
    for (const auto &p : method.Parameters)
        n += IsInput(p) ? 1 : 0;
    return n;
}

void WriteComment(Text &out, const TDSMethodInfo &method) {
    out.Line("  /*");
    for (const auto &p : method.Parameters) {
        std::string name = p.Direction == Direction::ReturnValue ? "result" : Utf8(p.Name);
        out.Line("   * @param " + name + " [" + DirectionText(p.Direction) + "] - Type on server: " + Utf8(p.TypeName));
    }
    out.Line("   */");
}

void WriteMethod(Text &out, std::u16string_view className, const TDSMethodInfo &method) {
    const TDSRESTCall call = TDSJavaScriptRESTProxyWriter::CallOf(className, method.Name);
    const std::string name = Utf8(method.Name);
    const std::string args = ArgumentList(method);
    const std::size_t n = InputCount(method);
    // The caller's arguments after the method's own: callback, filters, accept.
    const std::string callback = "arguments[" + std::to_string(n) + "]";
    const std::string extra = "arguments[" + std::to_string(n + 1) + "], arguments[" + std::to_string(n + 2) + "]";
    bool hasResult = false;
    for (const auto &p : method.Parameters)
        hasResult = hasResult || IsResult(p);

    WriteComment(out, method);
    out.Line("  this." + name + " = function(" + args + ") {");
    const std::string execute = "this.executor.executeMethod(" + Literal(call.RequestName) + ", " + Literal(call.Verb) +
                                ", [" + args + "], " + callback + ", " + (hasResult ? "true" : "false") + ", " + extra +
                                ");";
    if (!hasResult) {
        out.Line("    " + execute);
        out.Line("  };");
        out.Line();
    } else {
        out.Line("    var returnObject = " + execute);
        out.Line("    if (" + callback + " == null) {");
        out.Line("      if (returnObject != null && returnObject.result != null && isArray(returnObject.result)) {");
        out.Line("        var resultArray = returnObject.result;");
        out.Line("        var resultObject = new Object();");
        // The reply's array holds out and in/out values in order, then the return value.
        std::size_t index = 0;
        for (const auto &p : method.Parameters)
            if (p.Direction == Direction::Input)
                out.Line("        resultObject." + Utf8(p.Name) + " = " + Utf8(p.Name) + ";");
        for (const auto &p : method.Parameters)
            if (p.Direction == Direction::Output || p.Direction == Direction::InputOutput)
                out.Line("        resultObject." + Utf8(p.Name) + " = resultArray[" + std::to_string(index++) + "];");
        for (const auto &p : method.Parameters)
            if (p.Direction == Direction::ReturnValue)
                out.Line("        resultObject.result = resultArray[" + std::to_string(index++) + "];");
        out.Line("        return resultObject;");
        out.Line("      }");
        out.Line("      return returnObject;");
        out.Line("    }");
        out.Line("  };");
        out.Line();
    }
    if (TravelsInUrl(method, call)) {
        out.Line("  this." + name + "_URL = function(" + args + ") {");
        out.Line("    return this.executor.getMethodURL(" + Literal(call.RequestName) + ", " + Literal(call.Verb) +
                 ", [" + args + "], " + callback + ")[0];");
        out.Line("  };");
        out.Line();
    }
}

} // namespace

bool TDSJavaScriptRESTProxyWriter::SupportsType(std::u16string_view typeName) {
    return OneOf(kScalarTypes, typeName) || OneOf(kJsonTypes, typeName);
}

TDSRESTCall TDSJavaScriptRESTProxyWriter::CallOf(std::u16string_view className, std::u16string_view methodName) {
    struct Prefix {
        std::u16string_view text, verb;
    };
    static constexpr std::array<Prefix, 3> kPrefixes = {Prefix{u"update", u"POST"}, Prefix{u"accept", u"PUT"},
                                                        Prefix{u"cancel", u"DELETE"}};
    // The server puts no prefix in front for its built-in classes.
    const bool builtIn = className == u"DSAdmin" || className == u"DSMetadata";
    for (const auto &prefix : kPrefixes) {
        if (methodName.size() > prefix.text.size() && platform::AsciiStartsWith(methodName, prefix.text)) {
            std::u16string name(builtIn ? methodName : methodName.substr(prefix.text.size()));
            return {std::u16string(prefix.verb), std::move(name)};
        }
    }
    return {u"GET", std::u16string(methodName)};
}

std::string TDSJavaScriptRESTProxyWriter::Generate(const std::vector<TDSClassInfo> &classes,
                                                   std::string_view generatedAt) const {
    Text out;
    out.Line("//");
    out.Line("// Created by the OstrelHelper proxy generator, \"Java Script REST\" writer.");
    out.Line("// " + std::string(generatedAt));
    out.Line("//");
    out.Line();
    for (const auto &cls : classes) {
        const std::string name = Utf8(cls.Name);
        out.Line("function " + name + "(connectionInfo)");
        out.Line("{");
        out.Line("  this.executor = new ServerFunctionExecutor(" + Literal(cls.Name) + ", connectionInfo);");
        out.Line();
        for (const auto &method : cls.Methods)
            WriteMethod(out, cls.Name, method);
        out.Line("}");
        out.Line();
    }
    out.Line("var JSProxyClassList = {");
    for (std::size_t c = 0; c < classes.size(); ++c) {
        std::string methods;
        for (const auto &method : classes[c].Methods) {
            if (!methods.empty())
                methods += ",";
            methods += Literal(method.Name);
        }
        out.Line("  " + Literal(classes[c].Name) + ": [" + methods + "]" + (c + 1 < classes.size() ? "," : ""));
    }
    out.Line("};");
    return out.Take();
}

} // namespace ostrel::rest
