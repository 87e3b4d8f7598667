/*
 * Runs the file system in a child Python process and follows it by the lines it prints into a
 * pipe. WaitForLine gathers these in output_ and never removes any, so a line already seen
 * satisfies later waits at once. End kills the child, and the destructor calls it before it
 * detaches the mount and deletes the folder.
 */
#include "stalled_file_system.h"

#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace ostrel::host::testing {

using Clock = std::chrono::steady_clock;

StalledFileSystem::StalledFileSystem() : folder_(MakeTempFolder()) {
    const std::string mount = folder_ + "/mount";
    std::filesystem::create_directory(mount);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execl("/usr/bin/python3", "python3", OSTREL_STALLED_FILE_SYSTEM, mount.c_str(), nullptr);
        _exit(127);
    }
    // With the parent's write end closed, a child that exits early can end the wait through end of
    // file, well before the 30 seconds.
    close(fds[1]);
    outFd_ = fds[0];
    mounted_ = pid_ > 0 && WaitForLine("mounted\n", std::chrono::seconds(30));
}

StalledFileSystem::~StalledFileSystem() {
    End();
    if (outFd_ >= 0)
        close(outFd_);
    // The mount outlives its process until it is detached.
    umount2((folder_ + "/mount").c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

bool StalledFileSystem::WaitForRead(std::chrono::milliseconds within) {
    return WaitForLine("reading\n", within);
}

void StalledFileSystem::End() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie stays; pid_ at -1 then makes a second End do nothing.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool StalledFileSystem::WaitForLine(const std::string &line, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    char buffer[512];
    while (output_.find(line) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd pfd{outFd_, POLLIN, 0};
        if (outFd_ < 0 || left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace ostrel::host::testing
