// Start-up of the real binary: command line, load errors, listen addresses.

#include "host_test_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrel::host::testing {
namespace {

// Starts the host with a set of arguments and judges it from outside, by its exit code, its output
// and, where it comes up, its replies. Runs that must end by themselves go through RunHostToExit,
// which sees exit code 2 for an unknown option and 1 for a start that fails. Runs that must stay
// up use HostProcess and end with SIGINT and WaitForExit, or use HostTest, whose TearDown sends
// SIGTERM. Listeners meant to come up ask for port 0, so the real port has to be read from the
// host before a client can connect.
TEST(HostStart, FailsWithExitCode1WhenTheExtensionCannotBeLoaded) {
    const std::string folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string text = folder + "/not-a-library.dll";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the host opens it.
    std::ofstream(text) << "just text\n";
    struct Case {
        std::string path;
        std::string message;
    };
    // The messages are searched for as parts of the output. The one for the text file stops at its
    // path, so the reason that follows is left unchecked.
    const Case cases[] = {
        {folder + "/missing.dll", "cannot load extension " + folder + "/missing.dll: No such file or directory"},
        {folder, "cannot load extension " + folder + ": not a regular file"},
        {text, "cannot load extension " + text},
        {OSTREL_NO_TERMINATE_EXTENSION, "does not export TerminateExtension"},
        {OSTREL_VERSION_FAILS_EXTENSION, "GetExtensionVersion returned FALSE"},
    };
    for (const auto &c : cases) {
        const auto run = RunHostToExit({"--extension", c.path, "--listen", "127.0.0.1:0"});
        EXPECT_EQ(run.exitCode, 1) << c.path << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A failed start must not print a ready line, or a caller that waits for one would take
        // the host for started.
        EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
    }
    std::filesystem::remove_all(folder);
}

TEST(HostStart, ExplainsItsOptions) {
    const auto help = RunHostToExit({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Looked up one by one as substrings, so the help may be reworded or reordered, while a
    // dropped option fails under its own name.
    for (const char *option : {"--extension", "--listen", "--script-name", "--access-log", "--identity", "--max-body",
                               "--preload", "--head-timeout", "--body-timeout", "--idle-timeout", "--max-connections",
                               "--tls-listen", "--tls-cert", "--tls-key"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option;

    const auto unknown = RunHostToExit({"--no-such-option"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.output.find("unknown option --no-such-option"), std::string::npos) << unknown.output;
}

TEST(HostStart, RefusesAnIdentityWithoutTheRightToTakeItOn) {
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: the identity can be taken on";
    const auto run = RunHostToExit({"--extension", TestExtension(), "--listen", "127.0.0.1:0", "--identity", "nobody"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("needs the server to run as root"), std::string::npos) << run.output;
}

// This runs under root and other users alike, so it looks for the name in the output and not for a
// particular reason.
TEST(HostStart, RefusesAnUnknownIdentity) {
    const auto run =
        RunHostToExit({"--extension", TestExtension(), "--listen", "127.0.0.1:0", "--identity", "no-such-user-ostrel"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("no-such-user-ostrel"), std::string::npos) << run.output;
}

TEST(HostStart, ListensOnIpv6WhenAsked) {
    HostProcess host({"--extension", TestExtension(), "--listen", "[::1]:0", "--script-name", "/ext/Test.dll"});
    if (!host.Started()) {
        // Only a failure to listen counts as a machine without IPv6; another start-up failure
        // still fails the test.
        if (host.Output().find("cannot listen") != std::string::npos)
            GTEST_SKIP() << "no IPv6 loopback here: " << host.Output();
        FAIL() << host.Output();
    }
    EXPECT_EQ(host.ListeningLine(), "listening on http://[::1]:" + std::to_string(host.Port()) + "/ext/Test.dll/");
    host.Signal(SIGINT);
    EXPECT_EQ(host.WaitForExit(), 0);
}

TEST(HostStart, ListensOnEachAddressOfAHostName) {
    HostProcess host({"--extension", TestExtension(), "--listen", "localhost:0", "--metrics-listen", "localhost:0"});
    ASSERT_TRUE(host.Started()) << host.Output();
    const auto line = host.ListeningLine();
    // Which loopback address comes first depends on how the machine resolves localhost, so either
    // is accepted.
    EXPECT_TRUE(line.starts_with("listening on http://127.0.0.1:") || line.starts_with("listening on http://[::1]:"))
        << line;
    EXPECT_NE(host.WaitForLine("metrics on http://"), "") << host.Output();
    const auto served = RoundTrip(host.Port(), Get("/scripts/OstrelHelper.dll/x"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);
    host.Signal(SIGINT);
    EXPECT_EQ(host.WaitForExit(), 0);

    // The .invalid domain is reserved for names that do not exist. The expected text ends before
    // the resolver's own wording, which varies between systems.
    const auto unknown = RunHostToExit({"--extension", TestExtension(), "--listen", "no-such-host.invalid:8080"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.output.find("cannot resolve no-such-host.invalid: "), std::string::npos) << unknown.output;
}

TEST_F(HostTest, ServesAnotherScriptName) {
    StartHost({"--script-name", "/ext/Other.dll"});
    // Asked for in lower case on purpose: the script name matches without regard to case, while
    // the redirect from "/" gives the configured spelling.
    const auto served = Ask(Get("/ext/other.dll/x"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "test extension: /x\n");
    const auto root = Ask(Get("/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Header("location"), "/ext/Other.dll/");
    const auto old = Ask(Get(kScript + "/x"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 404u);
}

TEST_F(HostTest, FailsToStartOnAnAddressInUse) {
    StartHost();
    // The fixture's host holds this port until TearDown, which also checks that the first host
    // still ends with exit code 0.
    const auto run = RunHostToExit({"--extension", TestExtension(), "--listen", "127.0.0.1:" + std::to_string(Port())});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("cannot listen"), std::string::npos) << run.output;
}

} // namespace
} // namespace ostrel::host::testing
