#include "platform/file_store.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/shared_file.h"
#include "platform/temporary_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// Set once from the host's answer; until then, and under another host, flushed.
std::atomic<TDurability> uploadDurability{TDurability::Flushed};

EFCreateError CreateError(const std::string &fileName, int error) {
    return EFCreateError(Utf8ToUtf16("Cannot create file \"" + fileName + "\". " + SystemErrorText(error)));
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

std::string_view NameOf(std::string_view fileName) {
    const auto slash = fileName.rfind('/');
    return slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
}

TTemporaryFile CreateTemporaryFor(const std::string &fileName) {
    try {
        return TTemporaryFile::CreateIn(FolderOf(fileName));
    } catch (const std::system_error &error) {
        throw CreateError(fileName, error.code().value());
    }
}

// Copies all of source into the temporary: in the kernel where it can.
bool CopyInto(TTemporaryFile &temporary, int source) noexcept {
    loff_t offset = 0;
    while (true) {
        const ssize_t copied = ::copy_file_range(source, &offset, temporary.Descriptor(), nullptr, 1 << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (offset != 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
            return false;
        break;
    }
    const auto buffer = std::make_unique_for_overwrite<char[]>(1 << 20);
    while (true) {
        const ssize_t got = ::pread(source, buffer.get(), 1 << 20, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!temporary.WriteAll(buffer.get(), static_cast<std::size_t>(got)))
            return false;
        offset += got;
    }
}

// A file of a new name takes it only once complete, so that a crash never
// leaves it empty or partial. Of two writers of one new name the first to
// finish wins; the other fails as a writer meeting a held file does.
template <class Fill>
void StoreNewFile(const std::string &fileName, TDurability durability, const Fill &fill) {
    TTemporaryFile temporary = CreateTemporaryFor(fileName);
    if (!fill(temporary))
        throw WriteError();
    if (temporary.PutInPlaceIfAbsent(fileName, durability))
        return;
    if (errno == EEXIST)
        throw CannotCreateFile(fileName, kSharingViolationMessage);
    // A flush that failed is a write that failed; anything else refused the name.
    if (errno == EIO || errno == ENOSPC || errno == EDQUOT)
        throw WriteError();
    throw CreateError(fileName, errno);
}

// What a store finds at its name: no file (a new name), or the one it holds
// exclusively while it replaces it. Raises for a name no store may take.
struct TTarget {
    std::optional<SharedFile> held;
    struct stat existing {};
};
TTarget HoldTarget(const std::string &fileName) {
    // The system would read the name only up to a zero byte: another file.
    if (fileName.find('\0') != std::string::npos)
        throw CreateError(fileName, EINVAL);
    // The start-up clean-up would take a file of such a name for a leftover.
    if (IsReservedFileName(NameOf(fileName)))
        throw CreateError(fileName, EINVAL);
    TTarget target;
    if (::stat(fileName.c_str(), &target.existing) != 0) {
        if (errno != ENOENT)
            throw CreateError(fileName, errno);
        return target;
    }
    // Holding the file keeps a concurrent writer of the same name out for the
    // whole replacement; it also refuses a folder or a read-only file. A file
    // gone since it was seen is a new name again.
    target.held = SharedFile::OpenExistingWrite(fileName, target.existing);
    return target;
}

template <class Fill>
void StoreInto(const std::string &fileName, const TTarget &target, TDurability durability, const Fill &fill) {
    if (!target.held) {
        StoreNewFile(fileName, durability, fill);
        return;
    }
    TTemporaryFile temporary = CreateTemporaryFor(fileName);
    // The replacement keeps the permissions that a truncated file would have kept.
    (void)::fchmod(temporary.Descriptor(), target.existing.st_mode & 07777);
    if (!fill(temporary) || !temporary.PutInPlace(fileName, durability))
        throw WriteError();
}

template <class Fill>
void Store(const std::string &fileName, TDurability durability, const Fill &fill) {
    StoreInto(fileName, HoldTarget(fileName), durability, fill);
}

} // namespace

TDurability UploadDurability() noexcept {
    return uploadDurability.load(std::memory_order_relaxed);
}

void SetUploadDurability(TDurability durability) noexcept {
    uploadDurability.store(durability, std::memory_order_relaxed);
}

bool FlushFileData(int fd) noexcept {
    while (::fdatasync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

bool FlushFolder(const std::string &folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool done = true;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            done = false;
            break;
        }
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
}

bool IsReservedFileName(std::string_view name) noexcept {
    return IsTemporaryName(name);
}

void StoreFile(const std::string &fileName, const void *bytes, std::size_t count, TDurability durability) {
    Store(fileName, durability, [&](TTemporaryFile &temporary) { return temporary.WriteAll(bytes, count); });
}

void StoreFileFrom(const std::string &fileName, int source, TDurability durability) {
    Store(fileName, durability, [&](TTemporaryFile &temporary) { return CopyInto(temporary, source); });
}

void StoreFileMoved(const std::string &fileName, const std::string &source, TDurability durability) {
    const SharedFile bytes = SharedFile::OpenRead(source);
    const TTarget target = HoldTarget(fileName);
    const bool flushed = durability == TDurability::Flushed;
    if (target.held)
        (void)::fchmod(bytes.Descriptor(), target.existing.st_mode & 07777);
    // The data first, so that a name that survives a power cut leads to all of it.
    if (flushed && !FlushFileData(bytes.Descriptor()))
        throw WriteError();
    // A link, unlike a rename, never replaces a file of that name; source
    // goes only once the name is sure, so that a failure leaves it.
    const bool moved =
        target.held ? ::rename(source.c_str(), fileName.c_str()) == 0 : ::link(source.c_str(), fileName.c_str()) == 0;
    if (!moved) {
        if (errno == EXDEV) {
            StoreInto(fileName, target, durability,
                      [&](TTemporaryFile &temporary) { return CopyInto(temporary, bytes.Descriptor()); });
            return;
        }
        if (errno == EEXIST)
            throw CannotCreateFile(fileName, kSharingViolationMessage);
        throw CreateError(fileName, errno);
    }
    if (flushed && !FlushFolder(FolderOf(fileName))) {
        // As a store of a new name does: the name goes again. A replaced file
        // cannot come back.
        if (!target.held)
            ::unlink(fileName.c_str());
        throw WriteError();
    }
    if (!target.held)
        ::unlink(source.c_str());
}

} // namespace ostrel::platform
