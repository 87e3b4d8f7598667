#pragma once
// What the proxy generator reads the description of a server's classes from.

#include <rest/server/server_method_info.h>

#include <vector>

namespace ostrel::rest {

class TDSProxyMetaDataProvider {
public:
    virtual ~TDSProxyMetaDataProvider() = default;
    // Every published class with its methods and parameters, in the server's
    // order. Raises when the description cannot be read.
    virtual std::vector<TDSClassInfo> ReadClasses() = 0;
};

} // namespace ostrel::rest
