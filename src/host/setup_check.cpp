#include "setup_check.h"

#include "config/listen_address.h"
#include "exchange/extension_library.h"
#include "threads/thread_identity.h"
#include "transport/spool_file.h"
#include "transport/tls_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace ostrel::host {
namespace {

// Where the extension stores uploads: one folder per session below this
// one beside it, made by the operator, written by the extension.
constexpr const char *kSessionFolders = "MobileLog";
// Session folders named one by one before the rest are only counted.
constexpr std::size_t kNamedFolders = 10;

std::string SystemReason(int error) {
    return std::generic_category().message(error);
}

void CheckAddresses(const Settings &settings, std::vector<std::string> &problems) {
    std::vector<ListenAddress> addresses;
    for (const PublicListener &listener : settings.listeners)
        addresses.push_back(listener.address);
    if (settings.metricsListen)
        addresses.push_back(*settings.metricsListen);
    for (const ListenAddress &address : addresses) {
        try {
            ResolveListenAddress(address);
        } catch (const std::runtime_error &error) {
            problems.emplace_back(error.what());
        }
    }
}

// As the server opens it, but without creating it.
void CheckAccessLog(const std::string &path, std::vector<std::string> &problems) {
    if (path.empty() || path == "-")
        return;
    const std::string refusal = "cannot open access log " + path + ": ";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != ENOENT) {
        problems.push_back(refusal + SystemReason(errno));
        return;
    }
    // Not there yet: the server makes it in its folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        problems.push_back(refusal + SystemReason(errno));
}

// Whether a new file can be made in folder: an unnamed one, which leaves
// nothing behind, where the file system has them.
int WriteProblem(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void CheckSessionFolders(const std::filesystem::path &extensionFolder, const std::optional<RequestIdentity> &identity,
                         std::vector<std::string> &problems) {
    const std::filesystem::path root = extensionFolder / kSessionFolders;
    std::error_code ec;
    std::filesystem::directory_iterator listing(root, ec);
    if (ec) {
        problems.push_back("cannot open the session folders " + root.string() + ": " + ec.message());
        return;
    }
    // The extension writes under the identity it is called with.
    const ImpersonationScope scope(identity);
    if (!scope.Ok()) {
        problems.push_back("cannot take on the identity " + identity->user + " to check the session folders");
        return;
    }
    std::size_t unwritable = 0;
    for (const std::filesystem::directory_entry &entry : listing) {
        // As the extension sees a session folder: links followed.
        if (!entry.is_directory(ec))
            continue;
        const std::string folder = entry.path().string();
        if (const int error = WriteProblem(folder); error != 0 && ++unwritable <= kNamedFolders)
            problems.push_back("session folder " + folder + " cannot be written: " + SystemReason(error));
    }
    if (unwritable > kNamedFolders)
        problems.push_back(std::to_string(unwritable - kNamedFolders) + " more session folders below " + root.string() +
                           " cannot be written");
}

} // namespace

std::vector<std::string> CheckSetup(const Settings &settings, const std::filesystem::path &extensionPath) {
    std::vector<std::string> problems;
    CheckAddresses(settings, problems);
    if (!settings.tlsCert.empty()) {
        try {
            TlsContext(settings.tlsCert, settings.tlsKey);
        } catch (const TlsError &error) {
            problems.emplace_back(error.what());
        }
    }
    CheckAccessLog(settings.accessLog, problems);
    // Bodies past memory and replies held for slow clients go there.
    if (const int error = WriteProblem(TemporaryFolder()); error != 0)
        problems.push_back(std::string("temporary folder ") + TemporaryFolder() +
                           " cannot be written: " + SystemReason(error));

    std::optional<RequestIdentity> identity;
    if (!settings.identity.empty()) {
        try {
            identity = ResolveRequestIdentity(settings.identity);
        } catch (const std::runtime_error &error) {
            problems.emplace_back(error.what());
        }
    }
    std::error_code ec;
    const std::filesystem::path extension = std::filesystem::absolute(extensionPath, ec);
    if (std::string problem = ExtensionFileProblem(extension); !problem.empty()) {
        problems.push_back(std::move(problem));
        return problems;
    }
    // Without the identity asked for, the folders would be checked under the wrong one.
    if (settings.identity.empty() || identity)
        CheckSessionFolders(extension.parent_path(), identity, problems);
    return problems;
}

} // namespace ostrel::host
