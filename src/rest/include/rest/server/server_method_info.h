#pragma once
// The description of a server's published classes and methods, as the server
// reports it through DSAdmin: what the proxy generator and the invoker page read.

#include <string>
#include <vector>

namespace ostrel::rest {

enum class TDSParameterDirection { Input, Output, InputOutput, ReturnValue };

struct TDSParameterInfo {
    std::u16string Name; // "Value", "jsonObj"; the return value has the name "ReturnValue"
    TDSParameterDirection Direction = TDSParameterDirection::Input;
    std::u16string TypeName; // server type name: "string", "TJSONObject"
};

struct TDSMethodInfo {
    std::u16string Name;                      // "EchoString", "updateUploadImage"
    std::vector<TDSParameterInfo> Parameters; // in declaration order, the return value last
};

struct TDSClassInfo {
    std::u16string Name;                // "DSAdmin", "DSMetadata", "TOstrelHelper"
    std::vector<TDSMethodInfo> Methods; // in the server's order
};

} // namespace ostrel::rest
