#include "platform/module_file_name.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace ostrel::platform {
namespace {

TEST(ModuleFileName, StripsOnlyALeadingLongPathPrefix) {
    EXPECT_EQ(StripLongPathPrefix("\\\\?\\C:\\web\\OstrelHelper.dll"), "C:\\web\\OstrelHelper.dll");
    EXPECT_EQ(StripLongPathPrefix("C:\\web\\\\?\\x"), "C:\\web\\\\?\\x");
    EXPECT_EQ(StripLongPathPrefix("\\\\?"), "\\\\?");
}

TEST(ModuleFileName, NamesTheFileThisCodeIsLinkedInto) {
    // Linked statically into the test program, the module is the program itself.
    std::error_code error;
    auto self = std::filesystem::canonical("/proc/self/exe", error);
    ASSERT_FALSE(error);
    EXPECT_EQ(std::filesystem::canonical(ModuleFileName()), self);
    EXPECT_EQ(std::filesystem::canonical(ModuleFolder()), self.parent_path());
    EXPECT_TRUE(std::filesystem::path(ModuleFileName()).is_absolute());
}

TEST(ModuleFileName, AModuleKeptLoadedStaysMappedAfterItsLastUnload) {
    // First as usual (gone after its last dlclose), then kept: once kept, it
    // stays for the rest of the process.
    for (bool keep : {false, true}) {
        void *handle = dlopen(OSTREL_KEPT_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        if (keep) {
            auto *keepLoaded = reinterpret_cast<void (*)()>(dlsym(handle, "KeepThisModuleLoaded"));
            ASSERT_NE(keepLoaded, nullptr) << dlerror();
            keepLoaded();
        }
        dlclose(handle);
        void *still = dlopen(OSTREL_KEPT_MODULE, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still != nullptr, keep) << (keep ? "kept" : "not kept");
        if (still)
            dlclose(still);
    }
}

} // namespace
} // namespace ostrel::platform
