#pragma once
// The server's built-in classes. DSAdmin describes the published classes,
// methods and parameters as JSON and changes nothing; DSMetadata publishes
// no method here, since this server has no database to describe.

#include <rest/server/ds_server_object.h>

namespace ostrel::rest {

class TDSServer;

// DSAdmin's instances read `server`, which must outlive them.
TDSPersistentClass DSAdminClass(const TDSServer &server);
TDSPersistentClass DSMetadataClass();

// The JSON texts that DSAdmin's methods return.
std::string ServerClassesJson(const TDSServer &server);
std::string ServerMethodsJson(const TDSServer &server);
std::string ServerMethodParametersJson(const TDSServer &server);

// "in", "out", "inout", "return".
std::u16string_view DirectionName(TDSParameterDirection direction);

} // namespace ostrel::rest
