#pragma once
// The loaded extension: the shared library, its three exports, and the
// calls that open and close its life (GetExtensionVersion at load,
// TerminateExtension before the library is closed).

#include "exchange/cut_short_bodies.h"
#include "ops/session_count.h"

#include <isapi.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::host {

class ExtensionLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why the file at path cannot be loaded as the extension before it is even
// tried ("cannot load extension PATH: No such file or directory"); empty
// when it is a regular file that this process may read.
std::string ExtensionFileProblem(const std::filesystem::path &path);

class ExtensionLibrary {
public:
    // Opens the library, resolves the exports and announces the server to it;
    // throws ExtensionLoadError with a message for the operator.
    explicit ExtensionLibrary(const std::filesystem::path &path);
    ~ExtensionLibrary();
    ExtensionLibrary(const ExtensionLibrary &) = delete;
    ExtensionLibrary &operator=(const ExtensionLibrary &) = delete;

    PFN_HTTPEXTENSIONPROC HttpExtensionProc() const noexcept { return httpExtensionProc_; }
    const std::filesystem::path &Path() const noexcept { return path_; }
    const std::string &Description() const noexcept { return description_; }

    // What the extension offers to count; it is no longer called once
    // Terminate has begun.
    ExtensionSessionCount &SessionCount() noexcept { return sessionCount_; }
    // Whether it has asked for bodies that their clients cut short.
    CutShortBodies &CutShort() noexcept { return cutShort_; }

    // Calls TerminateExtension once; later calls do nothing.
    void Terminate() noexcept;

private:
    struct Closer {
        void operator()(void *handle) const noexcept;
    };

    std::filesystem::path path_;
    std::unique_ptr<void, Closer> handle_;
    PFN_GETEXTENSIONVERSION getExtensionVersion_ = nullptr;
    PFN_HTTPEXTENSIONPROC httpExtensionProc_ = nullptr;
    PFN_TERMINATEEXTENSION terminateExtension_ = nullptr;
    std::string description_;
    ExtensionSessionCount sessionCount_;
    CutShortBodies cutShort_;
    bool terminated_ = false;
};

} // namespace ostrel::host
