/*
 * Runs a cluster of nodes for the tests through a script, as a child process. The constructor
 * prepares a private run folder, forks the script and reads its output through a pipe until it
 * reports ready, then takes each node's pid and ports from that text. Every early return leaves
 * port_ at zero, so a caller has to ask Ready() before using the cluster. The destructor works
 * from any stage reached, since pid_, outFd_ and runDir_ keep their unset values until their step
 * succeeds, and it ends the processes before it removes the folder they use.
 */
#include "local_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace ostrel::haproxy::testing {

using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t PortOf(const std::string &url) {
    const std::regex authority(R"(http://[^/ ]*:(\d+)/)");
    std::smatch match;
    return std::regex_search(url, match, authority) ? static_cast<std::uint16_t>(std::stoi(match[1])) : 0;
}

} // namespace

std::uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // Port 0 in the zeroed address makes the kernel choose one, which getsockname then reads back;
    // 0 is returned if either call fails.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool WaitUntilGone(pid_t pid, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    // Signal 0 delivers nothing and only tests that the pid exists. An ended child that nobody has
    // reaped would still count as existing, so children need waitpid instead.
    while (kill(pid, 0) == 0) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

LocalCluster::LocalCluster(int nodes, const std::string &extraNodeArgs, int drainSeconds,
                           const std::vector<std::pair<std::string, std::string>> &environment) {
    // In memory where there is a tmpfs: the tests write and remove thousands
    // of files, which a disk makes slow for nothing the tests look at.
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/ostrel-haproxy-XXXXXX");
    if (!mkdtemp(pattern.data()))
        return;
    runDir_ = pattern;
    std::error_code ec;
    std::filesystem::create_directory(Site(), ec);
    for (const auto &entry : std::filesystem::directory_iterator(OSTREL_SITE_DIR, ec)) {
        const auto name = entry.path().filename();
        if (name != "CMakeFiles" && name.extension() != ".cmake")
            std::filesystem::copy(entry.path(), Site() / name, std::filesystem::copy_options::recursive, ec);
    }
    if (ec)
        return;
    // Chosen before the fork, so that the script is told the same port that port_ later gives out.
    const std::uint16_t front = FreePort();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        // The copy on standard output does not inherit close-on-exec, so it survives execl while
        // both original pipe ends close.
        dup2(fds[1], STDOUT_FILENO);
        setenv("OSTREL_BUILD", OSTREL_BUILD_DIR, 1);
        setenv("OSTREL_FRONT", ("127.0.0.1:" + std::to_string(front)).c_str(), 1);
        setenv("OSTREL_RUN_DIR", runDir_.c_str(), 1);
        setenv("OSTREL_EXTENSION", (Site() / "OstrelHelper.dll").c_str(), 1);
        setenv("OSTREL_DRAIN", std::to_string(drainSeconds).c_str(), 1);
        setenv("OSTREL_NODE_ARGS", extraNodeArgs.c_str(), 1);
        // Set last and with overwriting on, so a caller's pair wins over a variable of the same
        // name set above.
        for (const auto &[name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        const std::string count = std::to_string(nodes);
        execl(OSTREL_RUN_LOCAL, OSTREL_RUN_LOCAL, count.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stream buffers copied
        // from the parent; the pipe then closes and the parent stops waiting.
        _exit(127);
    }
    // While the parent held its own write end, read would never report the end of output if the
    // script died.
    close(fds[1]);
    outFd_ = fds[0];

    const auto until = Clock::now() + std::chrono::seconds(60);
    // The final newline matters because a read can stop in the middle of a line. back() is
    // evaluated only once "ready " was found, so never on empty text.
    while (output_.find("ready ") == std::string::npos || output_.back() != '\n') {
        // Each poll gets only what remains of the 60 seconds, so a script that keeps printing
        // cannot extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd pfd{outFd_, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n <= 0)
            return;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    // "node I pid PID http://127.0.0.1:PORT/ metrics http://127.0.0.1:PORT/metrics"
    std::istringstream lines(output_);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, index, pidWord, pid, url, metricsWord, metrics;
        if (!(words >> word) || word != "node" || !(words >> index >> pidWord >> pid >> url >> metricsWord >> metrics))
            continue;
        // The added slash lets PortOf also match a metrics URL that ends right after its port.
        nodes_.push_back({"node" + index, static_cast<pid_t>(std::stol(pid)), PortOf(url), PortOf(metrics + "/")});
    }
    // With fewer or more node lines than asked for, the cluster stays not ready.
    if (static_cast<int>(nodes_.size()) == nodes)
        port_ = front;
}

LocalCluster::~LocalCluster() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Up to 600 polls of 50 ms, about 30 seconds, for an orderly stop. Once the child is
        // reaped, the waitpid below returns -1, not 0, so no signal goes to a pid that is no
        // longer ours.
        for (int i = 0; i < 600 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // The nodes are not children of this process, so their end is polled for; it has to come
    // before the folder is removed.
    for (const auto &node : nodes_)
        WaitUntilGone(node.pid, std::chrono::seconds(30));
    if (outFd_ >= 0)
        close(outFd_);
    if (!runDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runDir_, ec);
    }
}

const Node *LocalCluster::Find(const std::string &name) const {
    for (const auto &node : nodes_)
        if (node.name == name)
            return &node;
    return nullptr;
}

std::string LocalCluster::Diagnostics() const {
    std::string text = "run-local.sh said:\n" + output_;
    std::error_code ec;
    std::filesystem::create_directory(Site(), ec);
    for (const auto &entry : std::filesystem::directory_iterator(runDir_, ec)) {
        if (entry.path().extension() != ".out")
            continue;
        std::ifstream in(entry.path());
        text += "\n--- " + entry.path().filename().string() + "\n" +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

} // namespace ostrel::haproxy::testing
