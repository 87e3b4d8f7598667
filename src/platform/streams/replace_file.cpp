#include "replace_file.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/shared_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

EFCreateError CreateError(const std::string &fileName, int error) {
    return EFCreateError(Utf8ToUtf16("Cannot create file \"" + fileName + "\". " + std::strerror(error)));
}

EWriteError WriteError() {
    return EWriteError(u"Stream write error");
}

std::string FolderOf(const std::string &fileName) {
    const auto slash = fileName.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : fileName.substr(0, slash);
}

// A temporary file that removes itself unless it has been put in place.
class TTemporaryFile {
public:
    // Created like any new file (0666 less the umask), under a name of fixed
    // length so that a long target name cannot make it too long.
    static TTemporaryFile CreateBeside(const std::string &fileName) {
        const std::string folder = FolderOf(fileName);
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
            char name[40];
            std::snprintf(name, sizeof name, "/.ostrel-%016llx.tmp", static_cast<unsigned long long>(tag));
            std::string path = folder + name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0)
                return TTemporaryFile(std::move(path), fd);
            if (errno != EEXIST)
                throw CreateError(fileName, errno);
        }
        throw CreateError(fileName, EEXIST);
    }

    TTemporaryFile(TTemporaryFile &&other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
        other.fd_ = -1;
        other.path_.clear();
    }
    TTemporaryFile &operator=(TTemporaryFile &&) = delete;
    ~TTemporaryFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

    int Descriptor() const noexcept { return fd_; }
    const std::string &Path() const noexcept { return path_; }
    // Closes the file, reporting a write error that only shows up now.
    bool Close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void Release() noexcept { path_.clear(); }

private:
    TTemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

bool WriteAll(int fd, const std::uint8_t *bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void ReplaceFileContent(const std::string &fileName, const std::uint8_t *bytes, std::size_t count) {
    // The system would read the name only up to a zero byte: another file.
    if (fileName.find('\0') != std::string::npos)
        throw CreateError(fileName, EINVAL);
    struct stat before {};
    const bool existed = ::stat(fileName.c_str(), &before) == 0;
    // Holding the file keeps a concurrent writer of the same name out for the
    // whole replacement; it also refuses a folder or a read-only file.
    SharedFile held = SharedFile::OpenWrite(fileName, /*truncate*/ false);
    // The hold created an empty file where there was none; a failed upload
    // leaves no file behind.
    auto discardHeldIfNew = [&] {
        if (existed)
            return;
        struct stat heldInfo {
        }, now{};
        if (::fstat(held.Descriptor(), &heldInfo) == 0 && ::stat(fileName.c_str(), &now) == 0 &&
            SameFile(heldInfo, now))
            ::unlink(fileName.c_str());
    };

    std::optional<TTemporaryFile> temporary;
    try {
        temporary.emplace(TTemporaryFile::CreateBeside(fileName));
    } catch (...) {
        discardHeldIfNew();
        throw;
    }
    // The replacement keeps the permissions that a truncated file would have kept.
    if (existed)
        (void)::fchmod(temporary->Descriptor(), before.st_mode & 07777);
    // An error the file system reports at the close fails the write rather than
    // being lost. No sync per upload: that would cap uploads at the disk's sync
    // rate, and the old file stays whole either way until the rename.
    const bool complete = WriteAll(temporary->Descriptor(), bytes, count) && temporary->Close() &&
                          ::rename(temporary->Path().c_str(), fileName.c_str()) == 0;
    if (complete) {
        temporary->Release();
        return;
    }
    discardHeldIfNew();
    throw WriteError();
}

} // namespace ostrel::platform
