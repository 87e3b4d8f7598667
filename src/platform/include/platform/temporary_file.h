#pragma once
// A file written in full before it takes its name, so that a crash at any
// moment leaves the old file or the new one and nothing else (a power cut
// too, when it is put in place flushed). Where the file system allows it
// the file has no name at all until it is complete (O_TMPFILE); elsewhere,
// and for the instant between linking and renaming, it has a name of this
// process's own pattern, which RemoveStaleTemporaries finds again after a
// crash.

#include "platform/file_store.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace ostrel::platform {

class TTemporaryFile {
public:
    // A new file in folder, with mode (less the umask) once in place.
    // Throws std::system_error.
    static TTemporaryFile CreateIn(const std::string &folder, mode_t mode = 0666);

    TTemporaryFile(TTemporaryFile &&other) noexcept;
    TTemporaryFile &operator=(TTemporaryFile &&) = delete;
    ~TTemporaryFile();

    int Descriptor() const noexcept { return fd_; }
    // Writes all of it; false with errno on failure.
    bool WriteAll(const void *data, std::size_t size) noexcept;
    // Closes the file and gives it the name target, replacing a file of that
    // name in one step; Flushed: its data flushed before, the folder after.
    // false with errno on failure; the temporary is gone either way, and
    // target is as it was, unless the folder's flush failed after the
    // rename: target then holds this file.
    bool PutInPlace(const std::string &target, TDurability durability) noexcept;
    // Closes the file and gives it the name target only while no file has
    // that name (false with EEXIST otherwise), flushed as PutInPlace. false
    // with errno on failure; the temporary is gone either way, and so is the
    // name it took, unless another file has taken it since.
    bool PutInPlaceIfAbsent(const std::string &target, TDurability durability) noexcept;

private:
    TTemporaryFile(std::string folder, std::string path, int fd) noexcept;
    bool LinkNamed() noexcept;
    // Closes the file; false with errno when the system reports an error
    // of its writing only then.
    bool Close() noexcept;

    std::string folder_;
    std::string path_; // empty while the file has no name
    int fd_ = -1;
};

// What a temporary's name says of the machine that made it: the host name's
// first 64 characters, each one other than a letter, a digit, "-" or "_"
// written as "_" ("unnamed" for an empty name).
std::string MachineLabel(std::string_view hostName);
// This machine's, from its host name when the process first asks.
const std::string &ThisMachineLabel();

// Whether name is one this process or an earlier one gives its temporaries.
bool IsTemporaryName(std::string_view name) noexcept;

// Removes the temporaries left in folder by processes of this machine that
// no longer run; returns how many. Touches no other file: neither another
// machine's temporaries nor those of the earlier names, which do not say
// which machine made them.
std::size_t RemoveStaleTemporaries(const std::string &folder) noexcept;
// The same in root and the folders below it, down to depth levels; links
// to folders are not followed.
std::size_t RemoveStaleTemporariesBelow(const std::string &root, int depth) noexcept;

} // namespace ostrel::platform
