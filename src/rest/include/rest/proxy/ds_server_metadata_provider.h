#pragma once
// Describes the classes a DataSnap server publishes, as its DSAdmin reports
// them, to the proxy generator.

#include <rest/proxy/ds_proxy_metadata_provider.h>

namespace ostrel::rest {

class TDSServer;

class TDSServerMetaDataProvider : public TDSProxyMetaDataProvider {
public:
    TDSServer *Server = nullptr; // not owned: a component of the same module

    // Calls DSAdmin's GetServerMethods and GetServerMethodParameters on a
    // fresh DSAdmin instance. Raises EDSRESTException when there is no
    // started server with DSAdmin, or its answer cannot be read.
    std::vector<TDSClassInfo> ReadClasses() override;
};

} // namespace ostrel::rest
