#pragma once
// N ostrel-host nodes behind HAProxy on loopback, started by the recipe's
// own deploy/haproxy/run-local.sh from the build under test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ostrel::haproxy::testing {

struct Node {
    std::string name; // HAProxy's name for it, as in the X-Ostrel-Node reply header
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::uint16_t metricsPort = 0;
};

class LocalCluster {
public:
    // extraNodeArgs: further ostrel-host options for every node; environment:
    // further variables for run-local.sh (and so for HAProxy's config).
    LocalCluster(int nodes, const std::string &extraNodeArgs = {}, int drainSeconds = 2,
                 const std::vector<std::pair<std::string, std::string>> &environment = {});
    ~LocalCluster();
    LocalCluster(const LocalCluster &) = delete;
    LocalCluster &operator=(const LocalCluster &) = delete;

    bool Ready() const noexcept { return port_ != 0; }
    std::uint16_t Port() const noexcept { return port_; }
    const std::vector<Node> &Nodes() const noexcept { return nodes_; }
    const Node *Find(const std::string &name) const;
    // The script's output so far, and its run folder's logs: for failure messages.
    std::string Diagnostics() const;

    // The one site folder that every node serves: a private copy of the
    // build's, inside the run folder.
    std::filesystem::path Site() const { return runDir_ / "site"; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path runDir_;
    std::string output_;
    std::vector<Node> nodes_;
};

// A free loopback port, for HAProxy's frontend.
std::uint16_t FreePort();

// Waits for a process that is not a child of this one to end.
bool WaitUntilGone(pid_t pid, std::chrono::milliseconds within);

} // namespace ostrel::haproxy::testing
