#pragma once
// The user name of Basic credentials, kept with a REST session for
// information; credentials are never checked.

#include <string>
#include <string_view>

namespace ostrel::rest {

// The part before the first ":" of the decoded credentials of an
// "Authorization" value "Basic <Base64>"; empty for anything else.
std::string BasicUserName(std::string_view authorization);

} // namespace ostrel::rest
