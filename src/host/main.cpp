// ostrel-host: the web server that loads the extension library and drives
// it through its three exports.

#include "config/command_line.h"
#include "config/open_file_limit.h"
#include "config/version.h"
#include "exchange/extension_library.h"
#include "ops/access_log.h"
#include "ops/log.h"
#include "server.h"
#include "setup_check.h"
#include "threads/control_signals.h"
#include "threads/thread_identity.h"
#include "transport/spool_file.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifdef OSTREL_JEMALLOC
// jemalloc reads this at start-up. Its background thread hands freed pages
// back to the system once they have been idle a while (upload buffers, say),
// instead of only when the server next allocates. No separate arena for
// blocks of 8 MiB and more: it returns them at once, so that every large
// upload faulted its buffers in afresh (half the processor time of a 10 MiB
// upload); they now wait to be reused like the smaller ones.
// (A linkage block, so that the definition is not also declared extern.)
extern "C" {
__attribute__((visibility("default"))) const char *malloc_conf = "background_thread:true,oversize_threshold:0";
}
#endif

namespace {

// site/OstrelHelper.dll beside the binary, so that build/ostrel-host serves
// build/site; failing that, the installed extension folder.
std::filesystem::path DefaultExtensionPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto folder = ec ? std::filesystem::current_path() : self.parent_path();
    auto beside = folder / "site" / "OstrelHelper.dll";
#ifdef OSTREL_INSTALLED_SITE
    if (!std::filesystem::exists(beside, ec))
        return (folder / OSTREL_INSTALLED_SITE / "OstrelHelper.dll").lexically_normal();
#endif
    return beside;
}

std::filesystem::path ExtensionPath(const ostrel::host::Settings &settings) {
    return settings.extensionPath.empty() ? DefaultExtensionPath() : std::filesystem::path(settings.extensionPath);
}

// --check: a line per problem in the error log, exit code 1 when there is one.
int Check(const ostrel::host::Settings &settings, const ostrel::host::Log &log) {
    const std::filesystem::path extension = ExtensionPath(settings);
    const std::vector<std::string> problems = ostrel::host::CheckSetup(settings, extension);
    for (const std::string &problem : problems)
        log.Error(problem);
    if (!problems.empty())
        return EXIT_FAILURE;
    log.Info("setup checked: extension " + extension.string() + ", nothing wrong found");
    return EXIT_SUCCESS;
}

} // namespace

// An error that escapes before the server is set up (no memory to parse the
// command line) ends the process, as it should.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char *argv[]) {
    using namespace ostrel::host;
    const char *program = argc > 0 ? argv[0] : "ostrel-host";
    const auto parsed = ParseCommandLine(argc, argv);
    if (std::holds_alternative<ShowHelp>(parsed)) {
        std::cout << UsageText(program);
        return EXIT_SUCCESS;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        std::cout << "ostrel-host " << kVersion << "\n";
        return EXIT_SUCCESS;
    }
    if (const auto *error = std::get_if<CommandLineError>(&parsed)) {
        // --check logs each problem as it logs those of the setup.
        if (error->check) {
            const Log log(LogLevel::Error);
            for (const std::string &problem : error->problems)
                log.Error(problem);
            return EXIT_FAILURE;
        }
        for (const std::string &problem : error->problems)
            std::cerr << "ostrel-host: " << problem << "\n";
        std::cerr << "(see " << program << " --help)\n";
        return 2;
    }
    if (const auto *check = std::get_if<CheckOnly>(&parsed))
        return Check(check->settings, Log(check->settings.logLevel));
    Settings settings = std::get<Settings>(parsed);
    const Log log(settings.logLevel);
    const OpenFileLimit files = RaiseOpenFileLimit();
    if (settings.maxConnections == 0)
        settings.maxConnections = DefaultConnectionLimit(files.soft);
    if (!settings.temporaryDiskBytes)
        settings.temporaryDiskBytes = DefaultTemporaryDisk();
    // Said only when the server changed the limit it was given.
    if (files.soft != files.before)
        log.Info("open files raised from " + std::to_string(files.before) + " to " + std::to_string(files.soft) +
                 " (hard limit " + std::to_string(files.hard) + "), at most " +
                 std::to_string(settings.maxConnections) + " connections");

    // A vanished client must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the extension and the server start their threads.
    BlockControlSignals();

    try {
        std::optional<RequestIdentity> identity;
        if (!settings.identity.empty())
            identity = ResolveRequestIdentity(settings.identity);
        const AccessLog accessLog(settings.accessLog);
        ExtensionLibrary extension(ExtensionPath(settings));
        Server server(settings, extension, std::move(identity), accessLog, log);
        server.Run();
    } catch (const std::exception &error) {
        log.Error(std::string("not started: ") + error.what());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
