#pragma once
// The unfinished uploads, kept as files in one folder, so that every node
// that shares the folder serves the same uploads and none keeps any of them
// in memory. For each upload:
//   <id>.info                     its record: the offset and expiry on a
//                                 first line of fixed width, then its length,
//                                 group and metadata;
//   <id>-<group>-<length>.part    the bytes received, where <group> is a hash
//                                 of the application's group, so that the
//                                 bounds are counted from the names alone;
//   finished/<id>.info            once stored whole, the record alone, until
//                                 it expires, so that a client that resumes a
//                                 finished upload is told so.
// Names are never of a kind the file dispatcher serves.
//
// Several threads and nodes share the folder through open file description
// locks on the record (which a shared file system must carry between nodes,
// as NFS 4.1 does): one byte far past its end is held by the one writer of
// the upload for as long as it writes; the first line is held exclusively
// while it is rewritten and shared while it is read, so no reader sees half
// an offset. Creations hold creation.lock while they count and create.
// Ids are 128 random bits in hexadecimal, unguessable.

#include <platform/file_store.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::tus {

using TTusTime = std::chrono::system_clock::time_point;

struct TTusUpload {
    std::string Id;
    std::uint64_t Length = 0;
    std::uint64_t Offset = 0; // bytes stored; Length once finished
    TTusTime Expires;         // kept in whole seconds
    std::string Metadata;     // Upload-Metadata as the client sent it
    bool Finished = false;
};

// Bounds on the unfinished uploads; finished ones count for none of them.
struct TTusStoreLimits {
    std::uint64_t MaxUploads = 0;         // in all
    std::uint64_t MaxUploadsPerGroup = 0; // of one group
    std::uint64_t MaxBytes = 0;           // the lengths of all together
};

class TTusUploadStore;

// The one writer of an upload, from Lock until it is destroyed; it may
// outlive the store object that made it. Bytes written count for the upload
// only once committed; until then a later writer writes over them.
class TTusUploadWriter {
public:
    TTusUploadWriter(TTusUploadWriter &&other) noexcept;
    TTusUploadWriter &operator=(TTusUploadWriter &&) = delete;
    TTusUploadWriter(const TTusUploadWriter &) = delete;
    ~TTusUploadWriter();

    const TTusUpload &Upload() const noexcept { return upload_; }
    // Since the last commit.
    std::uint64_t Written() const noexcept { return written_; }
    // Appends after the upload's offset and what was written since. Throws
    // std::system_error.
    void Write(const void *data, std::size_t size);
    // The bytes written join the upload, and its expiry moves; on a Flushed
    // store both are on the disk when this returns, the bytes first.
    void Commit(TTusTime expires);
    // The file that holds the upload's bytes, written ones included.
    const std::string &DataPath() const noexcept { return dataPath_; }
    // Stored whole elsewhere: the bytes go, the record stays until `expires`.
    void Finish(TTusTime expires);
    // Terminated: the upload and its bytes go.
    void Remove();

private:
    friend class TTusUploadStore;
    // Takes the two descriptors; nothing here can fail.
    TTusUploadWriter(platform::TDurability durability, std::string recordPath, std::string finishedPath,
                     TTusUpload upload, int recordFd, std::string dataPath, int dataFd) noexcept;
    void WriteFirstLine(std::uint64_t offset, TTusTime expires);

    platform::TDurability durability_;
    std::string recordPath_;
    std::string finishedPath_;
    TTusUpload upload_;
    int recordFd_;
    std::string dataPath_;
    int dataFd_;
    std::uint64_t written_ = 0;
    bool trimmed_ = false; // bytes past the offset, from a writer that did not commit, are gone
};

class TTusUploadStore {
public:
    // Flushed: a change is on the disk before it is reported done.
    TTusUploadStore(std::string folder, platform::TDurability durability);

    enum class TCreateOutcome { Created, TooManyUploads, TooManyInGroup, NoRoom };
    struct TCreated {
        TCreateOutcome Outcome = TCreateOutcome::Created;
        std::string Id; // when created
    };
    // A new upload of `length` bytes at offset 0, unless it would pass a
    // bound. Makes the folder when it is missing. Throws std::system_error.
    TCreated Create(std::uint64_t length, std::string_view metadata, std::string_view group, TTusTime expires,
                    const TTusStoreLimits &limits) const;

    // The upload's record, finished or not; nothing for an id this store
    // does not know (or could never have given).
    std::optional<TTusUpload> Find(std::string_view id) const;

    enum class TLockOutcome { Locked, Busy, NotFound };
    struct TLocked {
        TLockOutcome Outcome = TLockOutcome::NotFound;
        std::optional<TTusUploadWriter> Writer;
    };
    // The writer of an unfinished upload; Busy while another one holds it,
    // on this node or another. Never waits.
    TLocked Lock(std::string_view id) const;
    // Removes a finished upload's record; false when there is none.
    bool RemoveFinished(std::string_view id) const;

    // Removes what has expired by `now` and is not being written, and the
    // bytes of uploads whose record has gone. Returns the uploads removed.
    std::size_t RemoveExpired(TTusTime now) const;

    const std::string &Folder() const noexcept { return folder_; }
    platform::TDurability Durability() const noexcept { return durability_; }

    // 32 lower-case hexadecimal digits.
    static bool IsUploadId(std::string_view id) noexcept;

private:
    // Removes the record of an unfinished upload whose bytes have gone (a
    // finish or a removal cut short); false when it has them or is written.
    bool RemoveRecordWithoutData(std::string_view id) const;
    std::string RecordPath(std::string_view id) const;
    std::string FinishedPath(std::string_view id) const;
    std::string DataPath(std::string_view id, std::string_view groupKey, std::uint64_t length) const;

    std::string folder_;
    platform::TDurability durability_;
};

} // namespace ostrel::tus
