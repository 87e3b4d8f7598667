// ostrel-host --check as an operator (or the unit's ExecStartPre) runs it:
// a good setup passes, and each broken one gives one clear line and exit 1.

#include "host_process.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::host::testing {
namespace {

namespace fs = std::filesystem;

// Matches the level tag with a blank on both sides, so a line that begins with the tag is not
// counted. Matching lines come back whole and in order, and output without errors gives an empty
// list, which the good-setup test compares against.
std::vector<std::string> ErrorLines(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find(" [error] ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// An extension folder as the package lays it out: the library, and session
// folders below MobileLog that the identity calling the extension may write.
class Site {
public:
    // The folder comes first because the library, the session folder and the certificate files are
    // all put inside it.
    Site() : folder_(MakeTempFolder()) {
        // Mode 0755: another identity can enter the folder and read the library in it, but cannot
        // write to the folder itself.
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        // A copy, so that a case can delete the library without touching the one the other tests
        // load.
        fs::copy_file(TestExtension(), folder_ / "OstrelHelper.dll");
        fs::create_directories(folder_ / "MobileLog" / "42");
        // The certificate files lie in the site's folder too, so the destructor removes them along
        // with the rest.
        cert_ = MakeTestCertificate(folder_.string(), "site", KeyKind::Ec, "Ostrel Check");
        // As root the extension runs as nobody (as the package's service user
        // would), so that a folder it may not write exists at all.
        if (geteuid() == 0) {
            // Stays empty when the test is not root, and GoodSetup then names no identity at all.
            identity_ = {"--identity", "nobody"};
            const passwd *nobody = getpwnam("nobody");
            // Hands over just the session folder; MobileLog above it keeps its owner. A failed
            // lookup gives null, which ends the condition before pw_uid is read. EXPECT is used
            // because gtest's fatal ASSERT forms cannot stand in a constructor.
            EXPECT_TRUE(nobody && chown((folder_ / "MobileLog" / "42").c_str(), nobody->pw_uid, nobody->pw_gid) == 0);
        }
    }
    ~Site() { fs::remove_all(folder_); }
    // A copy would share the folder, and the first of the two to be destroyed would delete it
    // under the other.
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    // Builds a fresh list on each call, so a caller may append to it. Some cases append an option
    // that is already here, such as --listen, and count on the host looking at the later one as
    // well.
    std::vector<std::string> GoodSetup() const {
        std::vector<std::string> args{"--check",        "--extension",    (folder_ / "OstrelHelper.dll").string(),
                                      "--listen",       "localhost:8080", "--tls-listen",
                                      "127.0.0.1:8443", "--tls-cert",     cert_.certFile,
                                      "--tls-key",      cert_.keyFile,    "--metrics-listen",
                                      "127.0.0.1:9464", "--access-log",   (folder_ / "access.log").string()};
        args.insert(args.end(), identity_.begin(), identity_.end());
        return args;
    }

    const fs::path &Folder() const { return folder_; }
    const TestCertificate &Certificate() const { return cert_; }

private:
    fs::path folder_;
    TestCertificate cert_;
    std::vector<std::string> identity_;
};

TEST(HostCheck, AGoodSetupPassesAndServesNothing) {
    const Site site;
    const fs::path &folder = site.Folder();
    const auto run = RunHostToExit(site.GoodSetup());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Comparing with an empty list, rather than checking its size, makes a failure print the
    // unexpected lines.
    EXPECT_EQ(ErrorLines(run.output), std::vector<std::string>{}) << run.output;
    EXPECT_NE(run.output.find("[info] setup checked: extension " + (folder / "OstrelHelper.dll").string()),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
    // The options name this access log, so a host that opened it for writing in order to check it
    // would have created it.
    EXPECT_FALSE(fs::exists(folder / "access.log")) << "the check makes no file";
    // The folder must be writable for the setup to pass, so a file written to try that must be
    // gone again by now.
    EXPECT_TRUE(fs::is_empty(folder / "MobileLog" / "42")) << "the check leaves nothing behind";
}

// Each case breaks a good site in one way: it gives its extra options, or
// changes the files, and returns the line it expects.
TEST(HostCheck, EachBrokenSetupGivesOneClearLineAndExitCode1) {
    using Break = std::function<std::string(const Site &site, std::vector<std::string> &extra)>;
    const auto file = [](const Site &site, const char *name) { return (site.Folder() / name).string(); };
    // The text breakIt returns is what must follow the "[error] " tag directly. It may be just the
    // start of the message, where the rest depends on the system or on who runs the test.
    const struct {
        const char *name;
        Break breakIt;
    } cases[] = {
        {"a missing certificate",
         [](const Site &site, auto &) {
             // The path kept in the certificate stays as it was, so GoodSetup still names the
             // deleted file.
             fs::remove(site.Certificate().certFile);
             return "cannot load certificate " + site.Certificate().certFile + ": No such file or directory";
         }},
        {"a key of another certificate",
         [](const Site &site, auto &) {
             // The other pair gets its own file names, and its key is then copied over the site's
             // key. Both files are well formed and the options do not change; just the pairing is
             // wrong.
             const auto other = MakeTestCertificate(site.Folder().string(), "other", KeyKind::Ec, "Ostrel Other");
             fs::copy_file(other.keyFile, site.Certificate().keyFile, fs::copy_options::overwrite_existing);
             return "key " + site.Certificate().keyFile + " does not match certificate " + site.Certificate().certFile;
         }},
        {"an unwritable session folder",
         [](const Site &site, auto &) {
             // Writable by its owner only, who is not the one calling the
             // extension (nobody, when the test runs as root).
             const fs::path folder = site.Folder() / "MobileLog" / "43";
             // Folder 42 stays writable beside this one, so a check that stopped at the first good
             // session folder would miss the fault.
             fs::create_directories(folder);
             // Mode 0555 has no write bit for anyone. The case therefore holds when the test is
             // not root and the caller owns the folder, as well as when root owns it and the
             // extension runs as nobody.
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return "session folder " + folder.string() + " cannot be written: Permission denied";
         }},
        {"no session folders",
         [&](const Site &site, auto &) {
             fs::remove_all(site.Folder() / "MobileLog");
             return "cannot open the session folders " + file(site, "MobileLog") + ": No such file or directory";
         }},
        {"a host name that does not resolve",
         [](const Site &, auto &extra) {
             // The top-level name "invalid" is reserved and does not resolve in the public DNS.
             // The resolver's own reason follows the colon and differs between systems, so the
             // expected text ends there.
             extra = {"--listen", "no-such-host.invalid:8080"};
             return std::string("cannot resolve no-such-host.invalid: ");
         }},
        {"a bad address",
         [](const Site &, auto &extra) {
             // A port with no address before it.
             extra = {"--metrics-listen", "9464"};
             return std::string("--metrics-listen expects ADDR:PORT or [IPV6]:PORT");
         }},
        {"a bad number",
         [](const Site &, auto &extra) {
             // Starts with digits, so a parser that stopped at the first letter would take it for
             // 30.
             extra = {"--max-body", "30MB"};
             return std::string("--max-body expects a whole number");
         }},
        {"a missing extension",
         [&](const Site &site, auto &) {
             fs::remove(site.Folder() / "OstrelHelper.dll");
             return "cannot load extension " + file(site, "OstrelHelper.dll") + ": No such file or directory";
         }},
        {"an access log in a missing folder",
         [&](const Site &site, auto &extra) {
             // A missing log file alone is no error, as the good setup shows; here the folder that
             // should hold it is missing too.
             extra = {"--access-log", file(site, "logs/access.log")};
             return "cannot open access log " + file(site, "logs/access.log") + ": No such file or directory";
         }},
        {"a temporary folder that is not there",
         [&](const Site &site, auto &) {
             ::setenv("TMPDIR", file(site, "tmp").c_str(), 1);
             // Nothing creates "tmp" in the site's folder, so TMPDIR names a path that does not
             // exist.
             return "temporary folder " + file(site, "tmp") + " cannot be written: No such file or directory";
         }},
        {"an unknown identity",
         [](const Site &, auto &extra) {
             extra = {"--identity", "no-such-user-ostrel"};
             // Unknown, or (not as root) not to be taken on: named either way.
             return std::string("--identity no-such-user-ostrel");
         }},
    };
    // A case may point the host's temporary folder elsewhere.
    const char *set = std::getenv("TMPDIR");
    // Copied into a string, since a later setenv may invalidate the pointer getenv gave. The
    // optional tells an unset variable from one set to an empty value.
    const std::optional<std::string> tmpdir = set ? std::optional<std::string>(set) : std::nullopt;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new site per case, so that no damage carries over to the next. It is made before the
        // case can change TMPDIR.
        const Site site;
        std::vector<std::string> extra;
        // Has to come before the run, as it changes the files, the environment or the extra
        // options that the host will meet.
        const std::string line = c.breakIt(site, extra);
        std::vector<std::string> args = site.GoodSetup();
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = RunHostToExit(args);
        // Put back before the checks below: a failing ASSERT leaves the test at once, and later
        // tests would inherit a TMPDIR inside a deleted folder.
        if (tmpdir)
            ::setenv("TMPDIR", tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const auto lines = ErrorLines(run.output);
        // Fatal because front() below needs a line to be there. Two lines fail as well: one fault
        // must not set off follow-on errors.
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_NE(lines.front().find("[error] " + line), std::string::npos) << lines.front();
    }
}

} // namespace
} // namespace ostrel::host::testing
