#include "loaded_extension.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <stdexcept>

namespace ostrel::testing {

namespace fs = std::filesystem;

namespace {

// CMake keeps its own files in the build's site folder; they are not the site's.
bool IsBuildArtifact(const fs::path &name) {
    return name == "CMakeFiles" || name.extension() == ".cmake";
}

template <class T>
T Export(void *handle, const char *name) {
    void *symbol = dlsym(handle, name);
    if (!symbol)
        throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<T>(symbol);
}

} // namespace

LoadedExtension::LoadedExtension() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-extension-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    folder_ = pattern;
    // Readable by every identity the tests take on.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const fs::directory_entry &entry : fs::directory_iterator(OSTREL_SITE_DIR)) {
        if (IsBuildArtifact(entry.path().filename()))
            continue;
        fs::copy(entry.path(), folder_ / entry.path().filename(), fs::copy_options::recursive);
    }
    Load();
}

LoadedExtension::~LoadedExtension() {
    if (handle_)
        Unload();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void LoadedExtension::Load() {
    if (handle_)
        return;
    handle_ = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    GetExtensionVersion = Export<PFN_GETEXTENSIONVERSION>(handle_, "GetExtensionVersion");
    HttpExtensionProc = Export<PFN_HTTPEXTENSIONPROC>(handle_, "HttpExtensionProc");
    TerminateExtension = Export<PFN_TERMINATEEXTENSION>(handle_, "TerminateExtension");
}

bool LoadedExtension::Unload() {
    if (!handle_)
        return true;
    dlclose(handle_);
    handle_ = nullptr;
    GetExtensionVersion = nullptr;
    HttpExtensionProc = nullptr;
    TerminateExtension = nullptr;
    // RTLD_NOLOAD finds the library only if something kept it loaded.
    void *still = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!still)
        return true;
    dlclose(still);
    return false;
}

BOOL LoadedExtension::Announce() {
    HSE_VERSION_INFO info{};
    return GetExtensionVersion(&info);
}

} // namespace ostrel::testing
