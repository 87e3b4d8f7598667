#pragma once
// What a REST request carries besides its path: query fields, the REST
// session id in the query or the "Pragma" header, and the result filters.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::rest {

using TDSQueryFields = std::vector<std::pair<std::string, std::string>>;

// name=value pairs split at "&", each side decoded ("+" as a blank, %XX as a byte).
TDSQueryFields ParseQueryFields(std::string_view query);

// True for the query names that carry the REST session id ("sid", "sessionid").
bool IsSessionIdField(std::string_view name);

// The "dssession" entry of a "Pragma" value split at commas and blanks.
std::optional<std::string> SessionIdFromPragma(std::string_view pragma);

// The result filters read the other query fields. They ignore names that
// they do not know; true when a filter rejects the field.
bool ResultFilterRejects(std::string_view name, std::string_view value);

} // namespace ostrel::rest
