/*
 * Runs a FUSE file system as a child Python process and steers it by signals, reading its answers
 * from a pipe. The constructor forks the child and waits for its first line; CutPower and
 * CommitJournal go through Tell, which sends a signal and waits for the matching line. WaitForLine
 * takes these answers from a growing log and moves past each line once, so a line skipped by one
 * wait cannot satisfy a later one. Unmount ends and reaps the child.
 */
#include "power_cut_disk.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kPython = "/usr/bin/python3"; // Debian's, with its pyfuse3
constexpr long kFuseMagic = 0x65735546;

// A mount whose server process has died answers statfs with ENOTCONN, so that error counts as
// still mounted.
bool IsFuseMount(const std::filesystem::path &path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 ? info.f_type == kFuseMagic : errno == ENOTCONN;
}

} // namespace

bool PowerCutDisk::Available(std::string &why) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "/dev/fuse is not usable";
        return false;
    }
    const std::string probe = std::string(kPython) + " -c 'import pyfuse3, trio' 2>/dev/null";
    if (std::system(probe.c_str()) != 0) { // NOLINT(concurrency-mt-unsafe): before any thread of the test
        why = std::string(kPython) + " has no pyfuse3 (Debian's python3-pyfuse3)";
        return false;
    }
    return true;
}

PowerCutDisk::PowerCutDisk(std::filesystem::path disk, std::filesystem::path mountPoint, std::string failFlushes)
    : mountPoint_(std::move(mountPoint)) {
    std::error_code ignored;
    std::filesystem::create_directories(mountPoint_, ignored);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the dup2 copies do not inherit
    // the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args{kPython, OSTREL_POWERCUT_FS};
    if (!failFlushes.empty()) {
        args.emplace_back("--fail-flushes");
        args.push_back(failFlushes);
    }
    args.push_back(disk.string());
    args.push_back(mountPoint_.string());
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so they are gathered only once args has stopped
    // growing.
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies takes its file system down with it (which unmounts).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; an earlier death shows as a
        // changed parent id.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execv(kPython, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    outFd_ = fds[0];
    if (pid_ > 0)
        mounted_ = WaitForLine({"mounted"}, std::chrono::seconds(30)) == 0;
}

PowerCutDisk::~PowerCutDisk() {
    Unmount();
    if (IsFuseMount(mountPoint_))
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (outFd_ >= 0)
        ::close(outFd_);
}

int PowerCutDisk::WaitForLine(std::initializer_list<std::string_view> lines, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (true) {
        // Whole lines only, each taken once.
        for (auto end = log_.find('\n', seen_); end != std::string::npos; end = log_.find('\n', seen_)) {
            const std::string_view line(log_.data() + seen_, end - seen_);
            seen_ = end + 1;
            int index = 0;
            for (const std::string_view wanted : lines) {
                if (line == wanted)
                    return index;
                ++index;
            }
        }
        // Computed anew on each pass, so a poll interrupted by a signal does not extend the
        // deadline; less than one millisecond rounds to 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (outFd_ < 0 || left <= 0)
            return -1;
        pollfd pfd{outFd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(outFd_);
            // After end of file the loop scans the log once more and returns -1; a last line
            // without a newline is not matched.
            outFd_ = -1;
            continue;
        }
        log_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool PowerCutDisk::Tell(int signal, std::string_view acknowledgement) {
    if (pid_ <= 0 || !mounted_)
        return false;
    ::kill(pid_, signal);
    return WaitForLine({acknowledgement}, std::chrono::seconds(30)) == 0;
}

bool PowerCutDisk::CutPower() {
    return Tell(SIGUSR1, "cut");
}

bool PowerCutDisk::CommitJournal() {
    return Tell(SIGUSR2, "committed");
}

// A second call finds pid_ at -1 and returns false at once, so the destructor may follow an
// explicit call.
bool PowerCutDisk::Unmount() {
    if (pid_ <= 0)
        return false;
    ::kill(pid_, SIGTERM);
    // A restore copies what was durable: allow for a large tree.
    const bool ended = WaitForLine({"restored", "unmounted"}, std::chrono::seconds(60)) >= 0;
    int status = 0;
    if (!ended)
        ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    mounted_ = false;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace ostrel::testing
