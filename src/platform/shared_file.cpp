#include "platform/shared_file.h"

#include "platform/code_page.h"
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

std::string SystemMessage(int error) {
    return SystemErrorText(error);
}

// Takes an open file description lock over the whole file without waiting.
bool Lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

} // namespace

SharedFile SharedFile::Hold(const std::string &path, int fd, bool write) {
    const auto refuse = [&](const std::string &reason) {
        if (write)
            throw CannotCreateFile(path, reason);
        throw CannotOpenFile(path, reason);
    };
    if (fd < 0)
        refuse(SystemMessage(errno));
    SharedFile file(fd);
    if (!Lock(fd, write ? F_WRLCK : F_RDLCK))
        refuse(kSharingViolationMessage);
    return file;
}

SharedFile SharedFile::OpenRead(const std::string &path) {
    return Hold(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC), false);
}

std::optional<SharedFile> SharedFile::OpenUnshared(const std::string &path) {
    // O_NONBLOCK keeps a FIFO from waiting for a writer; on a regular file it
    // changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    return SharedFile(fd);
}

void SharedFile::ShareRead(const std::string &path) {
    if (!Lock(fd_, F_RDLCK))
        throw CannotOpenFile(path, kSharingViolationMessage);
}

void SharedFile::RefuseUnwritable(const std::string &path, const struct stat &existing) {
    if (S_ISDIR(existing.st_mode))
        throw CannotCreateFile(path, SystemMessage(EISDIR));
    // A file without write bits is read-only, also for a privileged caller.
    if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw CannotCreateFile(path, SystemMessage(EACCES));
}

SharedFile SharedFile::OpenWrite(const std::string &path, bool truncate, Prior *prior) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        if (prior)
            *prior = Prior{true, static_cast<unsigned>(existing.st_mode & 07777)};
        RefuseUnwritable(path, existing);
    }
    SharedFile file = Hold(path, ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666), true);
    if (truncate && ::ftruncate(file.fd_, 0) != 0)
        throw CannotCreateFile(path, SystemMessage(errno));
    return file;
}

std::optional<SharedFile> SharedFile::OpenExistingWrite(const std::string &path, const struct stat &existing) {
    RefuseUnwritable(path, existing);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return std::nullopt;
    return Hold(path, fd, true);
}

SharedFile::SharedFile(SharedFile &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

SharedFile &SharedFile::operator=(SharedFile &&other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

SharedFile::~SharedFile() {
    Close();
}

std::uint64_t SharedFile::Size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

bool SharedFile::Status(struct stat &info) const noexcept {
    return ::fstat(fd_, &info) == 0;
}

void SharedFile::Close() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace ostrel::platform
