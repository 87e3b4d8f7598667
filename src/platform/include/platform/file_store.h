#pragma once
// Storing a file whole, so that readers, a crash of the process and, when
// flushed, a power cut find the earlier file or the new one and never a
// part of it. Everything the extension stores for a client goes through
// here: uploads, and whatever is assembled from parts before it is stored.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::platform {

// What a store that reports success promises beyond the running system.
enum class TDurability {
    // On the disk: the data is flushed (fdatasync) before the file takes its
    // name, and the folder (fsync) after; survives a power cut.
    Flushed,
    // Left to the kernel's writeback: whole for every reader and across a
    // crash of the process, but a power cut or a crash of the machine in the
    // next seconds may leave the earlier file, an empty one, or no file.
    Unflushed,
};

// How uploads are stored: Flushed unless the host has said otherwise. The
// extension asks the host on its first request and sets it once; any
// thread may read it at any time, and stores begun before it was set are
// flushed.
TDurability UploadDurability() noexcept;
void SetUploadDurability(TDurability durability) noexcept;

// Flushes a file's data and what is needed to read it back (fdatasync);
// false with errno. After a failure the data's state on the disk is not
// known, and flushing again does not tell.
bool FlushFileData(int fd) noexcept;
// Flushes a folder's entries: the names created, linked, renamed or removed
// in it (fsync of the folder); false with errno.
bool FlushFolder(const std::string &folder) noexcept;

// Whether a stored file may not take this name (the last component of its
// path): the names of the store's own temporaries, which the start-up
// clean-up removes.
bool IsReservedFileName(std::string_view name) noexcept;

// Replaces the file at fileName with count bytes, or creates it. An existing
// file is held exclusively meanwhile, so that a concurrent store of the same
// name fails, and keeps its permissions; the bytes go to a temporary file
// beside it that takes its place once complete.
// Raises EFCreateError "Cannot create file "%s". %s" when the file cannot be
// created or replaced (a reserved, empty or unusable name, a folder or a
// read-only file in the way, held elsewhere) and EWriteError "Stream write
// error" when writing or a flush fails. The earlier file then stays as it
// was, but for one case: when the folder's flush fails after the rename,
// the name holds the new file, whole, and the store still fails, since
// whether the name survives a power cut is not known.
void StoreFile(const std::string &fileName, const void *bytes, std::size_t count, TDurability durability);
// The same with the bytes read from source, an open file, from its start to
// its end (a file assembled from parts, say).
void StoreFileFrom(const std::string &fileName, int source, TDurability durability);
// The same with the file at `source` as the bytes, which takes the name
// itself, without a copy, where both are on one file system (source is gone
// then, unless the store fails) and is copied where not (source stays). A
// new name's file keeps source's permissions, a replacement the earlier
// file's. Raises EFOpenError as well, when source cannot be opened.
void StoreFileMoved(const std::string &fileName, const std::string &source, TDurability durability);

} // namespace ostrel::platform
