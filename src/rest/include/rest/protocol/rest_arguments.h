#pragma once
// How a call's input parameters get their values: the path arguments first,
// then the body, then null.

#include <rest/protocol/rest_body_json.h>
#include <rest/server/ds_server.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rest {

struct TDSCallArguments {
    std::vector<TDSArgument> Values;      // one per input parameter
    std::unique_ptr<TDSRequestBody> Body; // owns the JSON values the arguments point at
};

// `pathArguments` are the undecoded segments after class and method; `readBody`
// gives the body when the verb reads one (null otherwise) and is called at
// most once. Raises the consumed-only error when path arguments are left.
TDSCallArguments FillArguments(const TDSServerMethod &method, const std::vector<std::string_view> &pathArguments,
                               const std::function<platform::TTextBuffer()> &readBody);

// A parameter of type "string" takes text; any other type takes JSON.
bool IsTextParameter(const TDSParameterInfo &parameter);

} // namespace ostrel::rest
