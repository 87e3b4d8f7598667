#pragma once
// Bytes that do not fit in memory, kept for a connection in an unnamed
// temporary file in $TMPDIR (or /tmp): nothing of it outlives its
// descriptor, whatever ends the process.

#include <cstddef>
#include <cstdint>

namespace ostrel::host {

class SpoolFile {
public:
    SpoolFile() noexcept = default;
    // A new, empty file; one that is not open when the system gives none.
    static SpoolFile Open() noexcept;
    ~SpoolFile() { Close(); }
    SpoolFile(SpoolFile &&other) noexcept;
    SpoolFile &operator=(SpoolFile &&other) noexcept;
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    std::uint64_t Size() const noexcept { return size_; }
    // Adds all of it at the end; false with errno when the file refused
    // some, which then stays unwritten or written in part past Size().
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
    explicit SpoolFile(int fd) noexcept : fd_(fd) {}

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

} // namespace ostrel::host
