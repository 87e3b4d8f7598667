/*
 * Starts a program as a child process with its stdout on a pipe and reads that pipe against
 * deadlines. The waiting methods of HostProcess share one growing buffer, output_, filled by
 * ReadOutput; they search it from the start, so text read by an earlier call still counts. outFd_
 * turns -1 at the end of the output and pid_ turns -1 once WaitForExit has reaped the process, and
 * the loops and the destructor go by these two. RunProgram reads its own pipe without that buffer.
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace ostrel::host::testing {

using Clock = std::chrono::steady_clock;

std::string HostBinary() {
    return OSTREL_HOST_BINARY;
}

std::string TestExtension() {
    return OSTREL_TEST_EXTENSION;
}

std::string MakeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-host-test-XXXXXX").string();
    // mkdtemp writes the chosen letters over the X's in place, so pattern is the folder's path
    // afterwards.
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

namespace {

// Runs program (found in PATH when it names no folder) with args.
pid_t Spawn(const std::string &program, const std::vector<std::string> &args, bool captureStderr, int &outFd) {
    int fds[2];
    // Both ends close on exec while the copies made by dup2 do not, so the program gets no stray
    // end of the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A test that dies (a time-out, a sanitizer's abort) leaves no host behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, its death signal will not come, so the
        // child leaves by itself.
        if (getppid() != parent)
            _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        if (captureStderr)
            dup2(fds[1], STDERR_FILENO);
        std::vector<char *> argv;
        std::string binary = program;
        argv.push_back(binary.data());
        std::vector<std::string> copies = args;
        for (auto &arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(binary.c_str(), argv.data());
        _exit(127);
    }
    // If the parent kept this write end open, read would not report the end of the output once the
    // program has gone.
    close(fds[1]);
    outFd = fds[0];
    return pid;
}

// A signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

HostProcess::HostProcess(std::vector<std::string> args, bool captureStderr) {
    pid_ = Spawn(HostBinary(), args, captureStderr, outFd_);
    if (pid_ < 0)
        return;
    // Returns at the first newline, at the end of the output or after 60 seconds. Without a full
    // line port_ stays 0, so Started() is false.
    ReadOutput(Clock::now() + std::chrono::seconds(60), true);
    const auto end = output_.find('\n');
    if (end == std::string::npos)
        return;
    line_ = output_.substr(0, end);
    port_ = PortOfLine(line_);
}

std::uint16_t PortOfLine(const std::string &line) {
    const auto scheme = line.find("://");
    const auto slash = line.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const auto colon = line.rfind(':', slash);
    if (scheme == std::string::npos || slash == std::string::npos || colon == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::atoi(line.substr(colon + 1, slash - colon - 1).c_str()));
}

bool HostProcess::WaitForOutput(const std::string &text, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() > until || outFd_ < 0)
            return false;
        // Without untilLine, ReadOutput goes on to its deadline or the end of the output, so
        // slices of 100 ms let the text be looked for in between.
        ReadOutput(Clock::now() + std::chrono::milliseconds(100), false);
    }
    return true;
}

std::vector<std::string> HostProcess::Lines(std::size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    while (true) {
        lines.clear();
        std::size_t at = 0;
        for (auto end = output_.find('\n'); end != std::string::npos && lines.size() < count;
             at = end + 1, end = output_.find('\n', at))
            lines.push_back(output_.substr(at, end - at));
        if (lines.size() >= count || Clock::now() > until || outFd_ < 0)
            return lines;
        ReadOutput(Clock::now() + std::chrono::milliseconds(100), false);
    }
}

HostProcess::~HostProcess() {
    // A positive pid_ means the child is not reaped yet, so its number cannot have passed to
    // another process.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0)
        close(outFd_);
}

void HostProcess::ReadOutput(Clock::time_point until, bool untilLine) {
    char buffer[4096];
    while (outFd_ >= 0) {
        if (untilLine && output_.find('\n') != std::string::npos)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return;
        pollfd pfd{outFd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return;
        const ssize_t n = read(outFd_, buffer, sizeof buffer);
        // A closed pipe also wakes poll, and read then gives 0; outFd_ at -1 tells the waiting
        // loops that nothing more will come.
        if (n <= 0) {
            close(outFd_);
            outFd_ = -1;
            return;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string HostProcess::WaitForLine(const std::string &prefix, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (true) {
        for (std::size_t start = 0; start < output_.size();) {
            const auto end = output_.find('\n', start);
            if (end == std::string::npos)
                break;
            if (output_.compare(start, prefix.size(), prefix) == 0)
                return output_.substr(start, end - start);
            start = end + 1;
        }
        if (outFd_ < 0 || Clock::now() >= until)
            return {};
        ReadOutput(std::min(until, Clock::now() + std::chrono::milliseconds(100)), false);
    }
}

void HostProcess::Signal(int signal) const {
    if (pid_ > 0)
        kill(pid_, signal);
}

int HostProcess::WaitForExit(std::chrono::milliseconds within) {
    if (pid_ <= 0)
        return -1;
    const auto until = Clock::now() + within;
    while (true) {
        // Keep draining stdout so that the host never blocks on a full pipe.
        ReadOutput(Clock::now() + std::chrono::milliseconds(20), false);
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the number may be reused, so Signal and the destructor must not use it.
            // The last output may still be in the pipe; the 200 ms limit matters when another
            // process holds the pipe open.
            pid_ = -1;
            ReadOutput(Clock::now() + std::chrono::milliseconds(200), false);
            return DecodeStatus(status);
        }
        if (Clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        // Once the pipe is closed ReadOutput returns at once, and this pause keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      std::chrono::milliseconds within) {
    ProgramRun run;
    int outFd = -1;
    const pid_t pid = Spawn(program, args, false, outFd);
    if (pid < 0)
        return run;
    const auto until = Clock::now() + within;
    char chunk[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd ready{outFd, POLLIN, 0};
        // On a time-out the output read so far is kept, and a program that was still running gives
        // 137, unlike the -1 of WaitForExit.
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(outFd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        run.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(outFd);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid)
        run.exitCode = DecodeStatus(status);
    return run;
}

HostRun RunHostToExit(std::vector<std::string> args) {
    HostProcess process(std::move(args), true);
    HostRun run;
    // Must come before Output() is copied, since it reads the rest of the output.
    run.exitCode = process.WaitForExit(std::chrono::seconds(60));
    run.output = process.Output();
    return run;
}

} // namespace ostrel::host::testing
