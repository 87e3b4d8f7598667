/*
 * Checks the extension's file, loads it, looks up its three exports and lets it start, and ends it
 * again before it is unloaded. The constructor does all of the opening in one pass, and each step
 * that fails throws an ExtensionLoadError with text for the operator. A throw there skips the
 * destructor, so the library is closed by its handle without a call to TerminateExtension.
 */
#include "exchange/extension_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ostrel::host {

std::string ExtensionFileProblem(const std::filesystem::path &path) {
    const std::string refusal = "cannot load extension " + path.string() + ": ";
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, and without O_NOCTTY a terminal
    // could become the process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return refusal + std::generic_category().message(errno);
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    return regular ? std::string() : refusal + "not a regular file";
}

void ExtensionLibrary::Closer::operator()(void *handle) const noexcept {
    if (handle)
        dlclose(handle);
}

ExtensionLibrary::ExtensionLibrary(const std::filesystem::path &path) {
    std::error_code ec;
    // An absolute path keeps dlopen from searching the library path.
    path_ = std::filesystem::absolute(path, ec);
    if (ec)
        path_ = path;
    if (std::string problem = ExtensionFileProblem(path_); !problem.empty())
        throw ExtensionLoadError(problem);

    // glibc keeps dlerror's state per thread.
    dlerror(); // NOLINT(concurrency-mt-unsafe)
    // RTLD_NOW makes an unresolved function fail here rather than at its first call during a
    // request.
    handle_.reset(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle_) {
        const char *why = dlerror(); // NOLINT(concurrency-mt-unsafe)
        throw ExtensionLoadError("cannot load extension " + path_.string() + ": " +
                                 (why ? why : "not a loadable library"));
    }

    auto resolve = [this](const char *name) {
        void *symbol = dlsym(handle_.get(), name);
        if (!symbol)
            throw ExtensionLoadError("cannot load extension " + path_.string() + ": it does not export " + name);
        return symbol;
    };
    getExtensionVersion_ = reinterpret_cast<PFN_GETEXTENSIONVERSION>(resolve("GetExtensionVersion"));
    httpExtensionProc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(resolve("HttpExtensionProc"));
    terminateExtension_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(resolve("TerminateExtension"));

    HSE_VERSION_INFO version{};
    if (!getExtensionVersion_(&version))
        throw ExtensionLoadError("extension " + path_.string() +
                                 " refused to start: GetExtensionVersion returned FALSE");
    // The bound holds the read inside the array when the extension has filled it without a
    // terminating zero.
    description_.assign(version.lpszExtensionDesc,
                        strnlen(version.lpszExtensionDesc, sizeof version.lpszExtensionDesc));
}

ExtensionLibrary::~ExtensionLibrary() {
    // Runs before the members are destroyed, so the library is still mapped while
    // TerminateExtension executes.
    Terminate();
}

void ExtensionLibrary::Terminate() noexcept {
    if (terminated_ || !terminateExtension_)
        return;
    terminated_ = true;
    // The extension releases what its count reads as it ends.
    sessionCount_.Close();
    terminateExtension_(0);
}

} // namespace ostrel::host
