#pragma once
// A hand-built server description and a scratch folder for proxy generator tests.

#include <rest/proxy/ds_proxy_metadata_provider.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::testing {

// The classes a server with TOstrelHelper registered describes, plus a class
// that shows out, in/out, no-result and unsupported parameters.
std::vector<rest::TDSClassInfo> SampleServerClasses();

class StaticMetaDataProvider : public rest::TDSProxyMetaDataProvider {
public:
    explicit StaticMetaDataProvider(std::vector<rest::TDSClassInfo> classes) : classes_(std::move(classes)) {}
    std::vector<rest::TDSClassInfo> ReadClasses() override {
        if (OnRead)
            OnRead();
        return classes_;
    }
    std::function<void()> OnRead; // lets a test make the reading fail

private:
    std::vector<rest::TDSClassInfo> classes_;
};

std::string ReadWholeFile(const std::filesystem::path &path);

} // namespace ostrel::testing
