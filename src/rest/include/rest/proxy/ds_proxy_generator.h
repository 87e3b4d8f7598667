#pragma once
// Writes a client proxy for the classes a metadata provider describes.

#include <rest/proxy/ds_proxy_metadata_provider.h>

#include <string>

namespace ostrel::rest {

class TDSProxyGenerator {
public:
    std::u16string Writer = u"Java Script REST";
    // Class and method masks ("*", "?"), separated by commas or semicolons.
    // An empty ExcludeClasses or ExcludeMethods leaves the writer's default
    // in force: "DSMetadata" and "AS_*"; empty Include lists mean all.
    std::u16string ExcludeClasses;
    std::u16string ExcludeMethods;
    std::u16string IncludeClasses;
    std::u16string IncludeMethods;
    TDSProxyMetaDataProvider *MetaDataProvider = nullptr; // not owned
    std::string TargetDirectory;                          // folder on disk
    std::string TargetUnitName;                           // file name; ".js" is added when it has no extension

    // The full path that Write produces.
    std::string OutputFileName() const;
    // The classes and methods that Write puts into the proxy.
    std::vector<TDSClassInfo> SelectedClasses() const;
    // Writes the whole proxy to a temporary file beside the target and renames
    // it into place, so readers see the old file or the new one, never a part.
    // Raises EFCreateError "Cannot create file "%s". %s" naming the target.
    void Write() const;
};

} // namespace ostrel::rest
