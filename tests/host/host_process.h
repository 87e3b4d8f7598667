#pragma once
// Runs the real ostrel-host binary for a test: starts it with arguments,
// waits for its listening line and stops it with a signal.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::host::testing {

class HostProcess {
public:
    // Starts the host; on failure Started() is false and Output() tells why.
    explicit HostProcess(std::vector<std::string> args, bool captureStderr = false);
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    bool Started() const noexcept { return port_ != 0; }
    std::uint16_t Port() const noexcept { return port_; }
    const std::string &ListeningLine() const noexcept { return line_; }
    pid_t Pid() const noexcept { return pid_; }
    // The first count lines of stdout (fewer when they do not come in time).
    std::vector<std::string> Lines(std::size_t count);
    // Reads on until the output holds text; false when it does not in time.
    bool WaitForOutput(const std::string &text, std::chrono::milliseconds within = std::chrono::seconds(30));

    void Signal(int signal) const;
    // Waits for the process to end; -1 when it did not within the time
    // (it is killed then). Otherwise its exit code, or 128 + signal.
    int WaitForExit(std::chrono::milliseconds within = std::chrono::seconds(60));
    // The first output line that begins with prefix, once it has come;
    // empty when it does not within the time.
    std::string WaitForLine(const std::string &prefix, std::chrono::milliseconds within = std::chrono::seconds(60));
    // Everything read from stdout (and stderr when captured) so far.
    const std::string &Output() const noexcept { return output_; }

private:
    void ReadOutput(std::chrono::steady_clock::time_point until, bool untilLine);

    pid_t pid_ = -1;
    int outFd_ = -1;
    std::uint16_t port_ = 0;
    std::string line_;
    std::string output_;
};

// The port of a "listening on SCHEME://ADDR:PORT/..." line; 0 when none.
std::uint16_t PortOfLine(const std::string &line);

// Runs the host to its end: for start-up errors and --help.
struct HostRun {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};
HostRun RunHostToExit(std::vector<std::string> args);

// Runs a client program (curl, nghttp) to its end, killed past `within`.
struct ProgramRun {
    int exitCode = -1;
    std::string output; // stdout
};
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      std::chrono::milliseconds within = std::chrono::seconds(60));

// Path of the host binary and of the test extensions (from the build).
std::string HostBinary();
std::string TestExtension();

// A fresh folder for one test, removed by the caller's fixture.
std::string MakeTempFolder();

} // namespace ostrel::host::testing
