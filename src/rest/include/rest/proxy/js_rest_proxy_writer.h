#pragma once
// The "Java Script REST" proxy writer: turns the selected classes into the
// text of a JavaScript client that calls them through ServerFunctionExecutor.

#include <rest/server/server_method_info.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rest {

// HTTP verb and request name under which a client reaches one method.
struct TDSRESTCall {
    std::u16string Verb;        // GET, POST, PUT, DELETE
    std::u16string RequestName; // method segment of the path
};

class TDSJavaScriptRESTProxyWriter {
public:
    static constexpr std::u16string_view WriterName = u"Java Script REST";
    static constexpr std::string_view DefaultExtension = ".js";

    // Whether a parameter of this server type can be passed by the client.
    static bool SupportsType(std::u16string_view typeName);
    // Verb by the "update", "accept" and "cancel" prefixes; the prefix leaves
    // the request name, except for the built-in classes, which take no prefix.
    static TDSRESTCall CallOf(std::u16string_view className, std::u16string_view methodName);

    // The whole file: UTF-8 with a byte-order mark and CR LF line ends.
    // generatedAt is the local time text put into the header comment.
    std::string Generate(const std::vector<TDSClassInfo> &classes, std::string_view generatedAt) const;
};

} // namespace ostrel::rest
