/*
 * Keeps overflow data in a nameless temporary file and charges its size to a shared disk budget.
 * Append takes from the budget before it writes, and Close gives everything taken back. size_ is
 * the logical end of the data, while taken_ is the amount charged, which can be larger. Reads and
 * writes pass explicit offsets, so neither depends on the descriptor's file position.
 */
#include "transport/spool_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ostrel::host {

const char *TemporaryFolder() noexcept {
    static const char *const folder = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the server changes its environment.
        const char *set = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. The choice is made once, at the first call.
        return set && *set ? set : "/tmp";
    }();
    return folder;
}

std::uint64_t DefaultTemporaryDisk() noexcept {
    struct statvfs status {};
    if (::statvfs(TemporaryFolder(), &status) != 0)
        return 0;
    // A quarter of the space open to unprivileged users, widened to 64 bits before multiplying:
    // 1,000,000 blocks of 4096 bytes give 1,024,000,000. A failed query gives 0.
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize / 4;
}

SpoolFile SpoolFile::Open(ByteBudget &disk) noexcept {
    try {
        // An unnamed file, or where the file system has none one whose name
        // is gone again at once.
        const char *folder = TemporaryFolder();
        const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // These three errors can mean that the kernel or file system lacks O_TMPFILE, so a named
        // file is tried. Any other error, such as a missing folder, is final.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd >= 0 ? SpoolFile(fd, disk) : SpoolFile();
        std::string path = std::string(folder) + "/.ostrel-spool-XXXXXX";
        // Replaces the X's in path itself, so the unlink below removes the name actually created.
        const int named = ::mkostemp(path.data(), O_CLOEXEC);
        if (named < 0)
            return {};
        ::unlink(path.c_str());
        return SpoolFile(named, disk);
    } catch (...) {
        // No memory for the path: no file either.
        return {};
    }
}

// The source is left without descriptor, budget or charge, so closing it neither closes the file
// nor gives the bytes back a second time.
SpoolFile::SpoolFile(SpoolFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)),
      disk_(std::exchange(other.disk_, nullptr)), taken_(std::exchange(other.taken_, 0)) {}

SpoolFile &SpoolFile::operator=(SpoolFile &&other) noexcept {
    if (this != &other) {
        // Releases this object's own file and charge first; they would be lost once overwritten.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        disk_ = std::exchange(other.disk_, nullptr);
        taken_ = std::exchange(other.taken_, 0);
    }
    return *this;
}

void SpoolFile::Close() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    if (disk_ && taken_ > 0)
        disk_->Give(taken_);
    fd_ = -1;
    size_ = 0;
    taken_ = 0;
}

// Needs an open file, as disk_ is used unchecked. With size_ 100 and taken_ 300, appending 150
// bytes charges nothing, while appending 250 ends at 350 and charges 50.
bool SpoolFile::Append(const void *data, std::size_t size) noexcept {
    // Bytes written over ones given up (ShrinkTo) take no more disk.
    if (const std::uint64_t past = size_ + size; past > taken_) {
        if (!disk_->Take(past - taken_)) {
            errno = ENOSPC;
            return false;
        }
        // Stays raised if the write below fails; a later append can use the charge, and Close
        // returns it.
        taken_ = past;
    }
    const auto *from = static_cast<const unsigned char *>(data);
    std::uint64_t end = size_;
    while (size > 0) {
        const ssize_t written = ::pwrite(fd_, from, size, static_cast<off_t>(end));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        from += written;
        size -= static_cast<std::size_t>(written);
        end += static_cast<std::uint64_t>(written);
    }
    // Moved only once every byte is written, so a failed append leaves the old end and the next
    // one overwrites the partial bytes.
    size_ = end;
    return true;
}

std::size_t SpoolFile::ReadAt(std::uint64_t at, void *data, std::size_t size) const noexcept {
    auto *to = static_cast<unsigned char *>(data);
    std::size_t got = 0;
    while (got < size && at < size_) {
        const ssize_t n = ::pread(fd_, to + got, size - got, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // An error ends the read like the end of the file does, so the caller sees only a count
        // below size.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return got;
}

} // namespace ostrel::host
