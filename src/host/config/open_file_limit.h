#pragma once
// Every connection is a descriptor: the host takes all the open files the
// system lets it have and derives its default connection limit from them.

#include <cstddef>
#include <cstdint>

namespace ostrel::host {

struct OpenFileLimit {
    std::uint64_t before = 0; // the soft limit the process started with
    std::uint64_t soft = 0;   // in force now
    std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one (as far as the system takes it).
OpenFileLimit RaiseOpenFileLimit();

// Open files kept for everything but connections: the extension's files,
// the body spool, the log, the libraries.
std::uint64_t ReservedOpenFiles(std::uint64_t openFiles);

// The default connection limit: the open files less the reserve, at most
// kMaxDefaultConnections.
std::size_t DefaultConnectionLimit(std::uint64_t openFiles);

inline constexpr std::size_t kMaxDefaultConnections = 100000;

} // namespace ostrel::host
