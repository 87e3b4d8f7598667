#include <platform/host_check.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::platform {
namespace {

TEST(HostCheck, OnlyTheFileNameHttpdExeInAnyCaseCounts) {
    struct Case {
        const char *path;
        bool httpd;
    } cases[] = {
        {"httpd.exe", true},
        {"HTTPD.EXE", true},
        {"HttpD.Exe", true},
        {"/usr/sbin/httpd.exe", true},
        {"/opt/HTTPD.EXE", true},
        {"/httpd.exe/ostrel-host", false}, // only the last component counts
        {"/usr/sbin/httpd", false},
        {"/usr/sbin/myhttpd.exe", false},
        {"/usr/sbin/httpd.exe.old", false},
        {"/usr/sbin/httpd.ex", false},
        {"w3wp.exe", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsHttpdExecutable(c.path), c.httpd) << c.path;
}

TEST(HostCheck, HostExecutableIsThisTestProgram) {
    std::string path = HostExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
    EXPECT_FALSE(HostIsHttpd());
}

} // namespace
} // namespace ostrel::platform
