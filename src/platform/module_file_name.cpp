#include "platform/module_file_name.h"

#include <dlfcn.h>

#include <filesystem>

namespace ostrel::platform {

std::string StripLongPathPrefix(std::string_view path) {
    constexpr std::string_view prefix = "\\\\?\\";
    if (path.substr(0, prefix.size()) == prefix)
        path.remove_prefix(prefix.size());
    return std::string(path);
}

std::string ModuleFileName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&ModuleFileName), &info) == 0 || !info.dli_fname)
        return {};
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(info.dli_fname, error);
    return StripLongPathPrefix(error ? std::string(info.dli_fname) : path.lexically_normal().string());
}

void KeepModuleLoaded() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&KeepModuleLoaded), &info) == 0 || !info.dli_fname)
        return;
    // Marks the loaded object as never to be unloaded; the reference this
    // adds is dropped at once, the mark stays. A program itself is never
    // unloaded and is not found this way.
    if (void *handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
        dlclose(handle);
}

std::string ModuleFolder() {
    return std::filesystem::path(ModuleFileName()).parent_path().string();
}

} // namespace ostrel::platform
