#pragma once
// The JSON text of REST replies. Strings are escaped so that the body holds
// ASCII characters only: clients of this protocol read it byte for byte.

#include <string>
#include <string_view>

namespace ostrel::rest {

// Appends `text` as a quoted JSON string: \" \\ \/ \b \t \n \f \r, and \uXXXX
// (upper-case hex, one per UTF-16 code unit) for the rest below 32 or above 127.
void AppendJsonString(std::string &out, std::u16string_view text);
std::string JsonString(std::u16string_view text);

// {"result":[R]} where `resultJson` is the JSON text of R.
std::string ResultEnvelope(std::string_view resultJson);
// {"error":E} with E the message as a JSON string.
std::string ErrorReply(std::u16string_view message);
// The body of the 403 reply to a session that is gone.
std::string_view SessionExpiredBody();

} // namespace ostrel::rest
