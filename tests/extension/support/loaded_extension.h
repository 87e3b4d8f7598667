#pragma once
// The built extension library loaded as the web server loads it: a private
// copy of the site folder per test, so that each load starts from a fresh
// process-wide state and each test has its own extension folder.

#include <isapi.h>

#include <filesystem>
#include <string>

namespace ostrel::testing {

class LoadedExtension {
public:
    // Copies the built site folder and loads the library from the copy.
    LoadedExtension();
    // Unloads (if loaded) and removes the copy.
    ~LoadedExtension();
    LoadedExtension(const LoadedExtension &) = delete;
    LoadedExtension &operator=(const LoadedExtension &) = delete;

    const std::filesystem::path &Folder() const noexcept { return folder_; }
    std::filesystem::path LibraryPath() const { return folder_ / "OstrelHelper.dll"; }

    // dlopen with RTLD_NOW | RTLD_LOCAL and the three exports resolved.
    void Load();
    // dlclose; true when the library is really gone from the process afterwards.
    bool Unload();
    bool Loaded() const noexcept { return handle_ != nullptr; }

    PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
    PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
    PFN_TERMINATEEXTENSION TerminateExtension = nullptr;

    // GetExtensionVersion into a scratch record; its result.
    BOOL Announce();

private:
    std::filesystem::path folder_;
    void *handle_ = nullptr;
};

} // namespace ostrel::testing
