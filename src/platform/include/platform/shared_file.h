#pragma once
// Files opened with sharing modes, enforced between threads and processes with
// open file description locks: readers let readers in and keep writers out;
// a writer keeps everyone out. A conflict fails at once, it never waits.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace ostrel::platform {

class SharedFile {
public:
    // Opens an existing file for reading, shared with other readers only.
    // Raises EFOpenError "Cannot open file "%s". %s" with the system's message.
    static SharedFile OpenRead(const std::string &path);
    // Opens an existing file for reading before its share is taken, so that
    // what it is (Status) is read from the open file instead of by a second
    // look at the name: nothing, with errno set, when it cannot be opened. A
    // FIFO or device opens without waiting. ShareRead takes the reader's share.
    static std::optional<SharedFile> OpenUnshared(const std::string &path);
    // Creates or opens a file for writing, held exclusively; truncate empties an
    // existing file once it is held. A read-only file (no write bit) or a folder
    // in the way is refused. Raises EFCreateError "Cannot create file "%s". %s".
    // `prior`, when given, is told what was at the path just before the open.
    struct Prior {
        bool existed = false;
        unsigned mode = 0; // its permission bits, when it existed
    };
    static SharedFile OpenWrite(const std::string &path, bool truncate, Prior *prior = nullptr);
    // Opens the file that `existing` (the caller's stat of path) describes for
    // writing, held exclusively, without truncating; refused as OpenWrite
    // refuses. Nothing when no file has that name any more: it is not created.
    static std::optional<SharedFile> OpenExistingWrite(const std::string &path, const struct stat &existing);

    SharedFile(SharedFile &&other) noexcept;
    SharedFile &operator=(SharedFile &&other) noexcept;
    SharedFile(const SharedFile &) = delete;
    SharedFile &operator=(const SharedFile &) = delete;
    ~SharedFile();

    int Descriptor() const noexcept { return fd_; }
    std::uint64_t Size() const;
    // The open file's status (fstat); false when it cannot be read.
    bool Status(struct stat &info) const noexcept;
    // Takes a reader's share of a file from OpenUnshared, as OpenRead does;
    // raises OpenRead's sharing error when a writer holds the file.
    void ShareRead(const std::string &path);
    void Close() noexcept;

private:
    explicit SharedFile(int fd) noexcept : fd_(fd) {}
    static void RefuseUnwritable(const std::string &path, const struct stat &existing);
    // Locks fd, just opened for path (-1 with errno: not opened), for reading
    // or writing; raises the open or the creation error.
    static SharedFile Hold(const std::string &path, int fd, bool write);
    int fd_ = -1;
};

// The system's message for a sharing conflict.
inline constexpr char kSharingViolationMessage[] =
    "The process cannot access the file because it is being used by another process";

} // namespace ostrel::platform
