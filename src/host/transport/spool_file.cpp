#include "transport/spool_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::host {

namespace {

const std::string &SpoolFolder() {
    static const std::string folder = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the server changes its environment.
        const char *set = std::getenv("TMPDIR");
        return std::string(set && *set ? set : "/tmp");
    }();
    return folder;
}

} // namespace

SpoolFile SpoolFile::Open() noexcept {
    try {
        // An unnamed file, or where the file system has none one whose name
        // is gone again at once.
        const std::string &folder = SpoolFolder();
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return SpoolFile(fd);
        std::string path = folder + "/.ostrel-spool-XXXXXX";
        const int named = ::mkostemp(path.data(), O_CLOEXEC);
        if (named >= 0)
            ::unlink(path.c_str());
        return SpoolFile(named);
    } catch (...) {
        // No memory for the path: no file either.
        return {};
    }
}

SpoolFile::SpoolFile(SpoolFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

SpoolFile &SpoolFile::operator=(SpoolFile &&other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SpoolFile::Close() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

bool SpoolFile::Append(const void *data, std::size_t size) noexcept {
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
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return got;
}

} // namespace ostrel::host
