#include "platform/module_file_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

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

} // namespace
} // namespace ostrel::platform
