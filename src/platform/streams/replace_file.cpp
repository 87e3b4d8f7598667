#include "replace_file.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/shared_file.h"
#include "platform/temporary_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ostrel::platform {
namespace {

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

TTemporaryFile CreateTemporaryFor(const std::string &fileName) {
    try {
        return TTemporaryFile::CreateIn(FolderOf(fileName));
    } catch (const std::system_error &error) {
        throw CreateError(fileName, error.code().value());
    }
}

// A file of a new name takes it only once complete, so that a crash never
// leaves it empty or partial. Of two writers of one new name the first to
// finish wins; the other fails as a writer meeting a held file does.
void WriteNewFile(const std::string &fileName, const std::uint8_t *bytes, std::size_t count) {
    TTemporaryFile temporary = CreateTemporaryFor(fileName);
    if (!temporary.WriteAll(bytes, count))
        throw WriteError();
    if (temporary.PutInPlaceIfAbsent(fileName))
        return;
    if (errno == EEXIST)
        throw CannotCreateFile(fileName, kSharingViolationMessage);
    throw CreateError(fileName, errno);
}

} // namespace

void ReplaceFileContent(const std::string &fileName, const std::uint8_t *bytes, std::size_t count) {
    // The system would read the name only up to a zero byte: another file.
    if (fileName.find('\0') != std::string::npos)
        throw CreateError(fileName, EINVAL);
    struct stat existing {};
    if (::stat(fileName.c_str(), &existing) != 0) {
        if (errno != ENOENT)
            throw CreateError(fileName, errno);
        WriteNewFile(fileName, bytes, count);
        return;
    }
    // Holding the file keeps a concurrent writer of the same name out for the
    // whole replacement; it also refuses a folder or a read-only file. A file
    // gone since it was seen is a new name again.
    const std::optional<SharedFile> held = SharedFile::OpenExistingWrite(fileName, existing);
    if (!held) {
        WriteNewFile(fileName, bytes, count);
        return;
    }
    TTemporaryFile temporary = CreateTemporaryFor(fileName);
    // The replacement keeps the permissions that a truncated file would have kept.
    (void)::fchmod(temporary.Descriptor(), existing.st_mode & 07777);
    // No sync per upload: that would cap uploads at the disk's sync rate, and
    // the old file stays whole either way until the rename.
    if (!temporary.WriteAll(bytes, count) || !temporary.PutInPlace(fileName))
        throw WriteError();
}

} // namespace ostrel::platform
