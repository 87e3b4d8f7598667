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

template <class Fill>
void Store(const std::string &fileName, TDurability durability, const Fill &fill) {
    // The system would read the name only up to a zero byte: another file.
    if (fileName.find('\0') != std::string::npos)
        throw CreateError(fileName, EINVAL);
    // The start-up clean-up would take a file of such a name for a leftover.
    if (IsReservedFileName(NameOf(fileName)))
        throw CreateError(fileName, EINVAL);
    struct stat existing {};
    if (::stat(fileName.c_str(), &existing) != 0) {
        if (errno != ENOENT)
            throw CreateError(fileName, errno);
        StoreNewFile(fileName, durability, fill);
        return;
    }
    // Holding the file keeps a concurrent writer of the same name out for the
    // whole replacement; it also refuses a folder or a read-only file. A file
    // gone since it was seen is a new name again.
    const std::optional<SharedFile> held = SharedFile::OpenExistingWrite(fileName, existing);
    if (!held) {
        StoreNewFile(fileName, durability, fill);
        return;
    }
    TTemporaryFile temporary = CreateTemporaryFor(fileName);
    // The replacement keeps the permissions that a truncated file would have kept.
    (void)::fchmod(temporary.Descriptor(), existing.st_mode & 07777);
    if (!fill(temporary) || !temporary.PutInPlace(fileName, durability))
        throw WriteError();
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

} // namespace ostrel::platform
