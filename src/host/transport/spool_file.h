#pragma once
// Bytes that do not fit in memory, kept for a connection in an unnamed
// temporary file in $TMPDIR (or /tmp): nothing of it outlives its
// descriptor, whatever ends the process. What the file takes on disk is
// taken from the temporary disk's budget, which all such files share, and
// given back when it is closed.

#include "transport/byte_budget.h"

#include <cstddef>
#include <cstdint>

namespace ostrel::host {

// The folder the files are made in.
const char *TemporaryFolder() noexcept;
// The temporary disk's budget unless one is set: a quarter of what the
// folder has free now, so that the files leave the rest of it to others.
std::uint64_t DefaultTemporaryDisk() noexcept;

class SpoolFile {
public:
    SpoolFile() noexcept = default;
    // A new, empty file within `disk`; one that is not open when the system
    // gives none.
    static SpoolFile Open(ByteBudget &disk) noexcept;
    ~SpoolFile() { Close(); }
    SpoolFile(SpoolFile &&other) noexcept;
    SpoolFile &operator=(SpoolFile &&other) noexcept;
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    std::uint64_t Size() const noexcept { return size_; }
    // Adds all of it at the end; false with errno when the file refused
    // some, which then stays unwritten or written in part past Size():
    // ENOSPC also when the budget has no room for it.
    bool Append(const void *data, std::size_t size) noexcept;
    // Copies up to size bytes from offset `at`; returns how many, 0 at the
    // end or on a failure.
    std::size_t ReadAt(std::uint64_t at, void *data, std::size_t size) const noexcept;
    // Gives up what lies past `size` bytes; later appends write over it.
    void ShrinkTo(std::uint64_t size) noexcept {
        if (size < size_)
            size_ = size;
    }
    void Close() noexcept;

private:
    SpoolFile(int fd, ByteBudget &disk) noexcept : fd_(fd), disk_(&disk) {}

    int fd_ = -1;
    std::uint64_t size_ = 0;
    ByteBudget *disk_ = nullptr;
    std::uint64_t taken_ = 0; // from disk_: the furthest the file has been written
};

} // namespace ostrel::host
