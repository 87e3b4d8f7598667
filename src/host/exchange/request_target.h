#pragma once
// The request target: its path and query, the decoded path, and where the
// path leads (the extension, the root redirect, or nothing).

#include <string>
#include <string_view>

namespace ostrel::host {

struct SplitTarget {
    std::string_view path;  // raw, still percent-encoded
    std::string_view query; // raw, without the "?"
};

enum class TargetProblem {
    None,
    BadForm,   // neither origin-form nor absolute-form
    Backslash, // a raw backslash
    BadEscape, // "%" not followed by two hex digits
    BadByte,   // NUL, CR or LF once decoded
};

// Splits the target; absolute-form ("http://host/path") yields its path.
TargetProblem SplitRequestTarget(std::string_view target, SplitTarget &out);

// Percent-decodes a path into out (reused by the caller).
TargetProblem DecodePath(std::string_view rawPath, std::string &out);

enum class RouteKind { Extension, RootRedirect, NotFound };

struct Route {
    RouteKind kind = RouteKind::NotFound;
    std::string_view scriptName; // the matched prefix, in the request's letter case
    std::string_view pathInfo;   // the rest of the decoded path
};

// scriptName is matched without regard to ASCII case, as the whole path or
// as a prefix followed by "/".
Route RouteRequest(std::string_view decodedPath, std::string_view scriptName);

} // namespace ostrel::host
