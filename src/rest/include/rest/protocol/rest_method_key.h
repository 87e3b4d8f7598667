#pragma once
// How a REST call names its method: the verb's prefix put in front of the
// method segment, and the key "Class.PrefixMethod" looked up in the server.

#include <string>
#include <string_view>

namespace ostrel::rest {

enum class TDSRESTVerb { Get, Post, Put, Delete, Patch, Other };

// Verbs are recognised in upper case only.
TDSRESTVerb RESTVerbOf(std::string_view method);
// "update", "accept", "cancel" or "" (GET and verbs that make no call).
std::u16string_view RESTVerbPrefix(TDSRESTVerb verb);
// POST and PUT read the body.
bool RESTVerbReadsBody(TDSRESTVerb verb);

// "%s.%s%s" of class, prefix and method. No prefix when the method segment
// begins with a double quote or an apostrophe, or for the built-in classes.
std::u16string FormMethodKey(std::u16string_view classSegment, TDSRESTVerb verb, std::u16string_view methodSegment);

// Reads a key as names joined by periods: a name in double quotes loses its
// quotes, blanks between the parts are dropped, reading stops at any other
// character. Returns the names read, joined by periods.
std::u16string ReadKeyAsNameChain(std::u16string_view key);

} // namespace ostrel::rest
