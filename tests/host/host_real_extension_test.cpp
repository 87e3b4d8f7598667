// One smoke test of the host with the real extension from the build's site folder.

#include "host_process.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <csignal>

namespace ostrel::host::testing {
namespace {

TEST(HostWithRealExtension, RedirectsTheRootAndServesTheRootPage) {
    HostProcess host({"--extension", OSTREL_REAL_EXTENSION, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.Started()) << host.Output();
    const auto root = RoundTrip(host.Port(), Get("/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 302u);
    EXPECT_EQ(root->Header("location"), "/scripts/OstrelHelper.dll/");

    const auto page = RoundTrip(host.Port(), Get("/scripts/OstrelHelper.dll/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_NE(page->Header("content-type").find("text/html"), std::string::npos);
    EXPECT_FALSE(page->body.empty());

    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.Output();
}

} // namespace
} // namespace ostrel::host::testing
