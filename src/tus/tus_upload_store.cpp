/*
 * Keeps uploads as files in one folder: a small text record and a data file for each unfinished
 * upload, and the record alone in a subfolder once it has finished. Create makes the pair, Lock
 * hands out a TTusUploadWriter, and its Write, Commit, Finish and Remove change them; Find reads a
 * record without becoming a writer. Three locks keep requests and processes apart: one file for
 * creation, one far byte of a record for its writer, and the record's first line while it is read
 * or rewritten. The steps are ordered so that an interruption leaves files that Find and Lock can
 * interpret and RemoveExpired can clear away.
 */
#include "tus/tus_upload_store.h"

#include <platform/temporary_file.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::tus {
namespace {

constexpr std::string_view kRecordSuffix = ".info";
constexpr std::string_view kDataSuffix = ".part";
constexpr std::string_view kFinishedFolder = "finished";
constexpr std::string_view kCreationLock = "creation.lock";
// 32 hex digits, that is 16 random bytes.
constexpr std::size_t kIdLength = 32;
constexpr std::size_t kGroupKeyLength = 32;
// "<20 digits of offset> <20 digits of expiry>\n"
constexpr std::size_t kFirstLineSize = 42;
// The writer's byte: far past any record's end, where no reader locks.
constexpr off_t kWriterByte = off_t{1} << 30;
// A record is a few lines; the metadata is bounded by what a header can carry.
constexpr std::size_t kMaxRecordSize = std::size_t{64} * 1024;

// Takes errno as it stands, so a caller that cleans up first must save it and put it back.
std::system_error SystemError(const std::string &what) {
    return {errno, std::generic_category(), what};
}

// Owns one file descriptor, with -1 for none. Moving or Release leaves -1 behind, so the
// descriptor is closed once.
class TDescriptor {
public:
    explicit TDescriptor(int fd = -1) noexcept : fd_(fd) {}
    TDescriptor(TDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TDescriptor &operator=(TDescriptor &&) = delete;
    TDescriptor(const TDescriptor &) = delete;
    ~TDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int Release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// An open file description lock on [start, start + length); false with errno
// when another description holds it and `wait` is false.
bool LockRange(int fd, short type, off_t start, off_t length, bool wait) {
    // Zeroed because open file description locks require l_pid to be 0. A length of 0 locks to the
    // end of the file, however far it grows.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// True for empty text, so callers check the length as well. Ids and group keys pass this test
// before they go into a path, which keeps '/' and '.' out.
bool IsLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Hex(const unsigned char *bytes, std::size_t size) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string NewId() {
    std::array<unsigned char, kIdLength / 2> bytes{};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
    // array is full.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError("The random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return Hex(bytes.data(), bytes.size());
}

// A group of any text, as a fixed part of a file name.
std::string GroupKey(std::string_view group) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(group.data(), group.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("The group cannot be hashed");
    // Keeps the first 16 bytes of the SHA-256 digest as 32 hex digits, so any group text, even an
    // empty one, has a key of the same length.
    return Hex(digest.data(), kGroupKeyLength / 2);
}

std::int64_t Seconds(TTusTime time) {
    // Clamped at 0, since a minus sign has no place in the fixed digits of the first line.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// The line has the same size for any offset and expiry, so it can be overwritten in place without
// touching the rest of the record. Offset 1500 becomes 00000000000000001500; 20 digits hold the
// largest 64-bit number. The buffer has one char more for snprintf's closing zero, which is not
// copied.
std::array<char, kFirstLineSize> FirstLine(std::uint64_t offset, TTusTime expires) {
    std::array<char, kFirstLineSize + 1> text{};
    std::snprintf(text.data(), text.size(), "%020llu %020lld\n", static_cast<unsigned long long>(offset),
                  static_cast<long long>(Seconds(expires)));
    std::array<char, kFirstLineSize> line{};
    std::copy_n(text.begin(), line.size(), line.begin());
    return line;
}

template <class T>
bool ParseNumber(std::string_view text, T &value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12a" stops early and fails, and so does a value too
    // large for T. Leading zeros are accepted, as the first line needs.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The parts of a record; the data file's name is made from group and length.
struct TRecord {
    TTusUpload upload;
    std::string groupKey;
};

std::optional<TRecord> ParseRecord(std::string_view id, std::string_view text) {
    // Fixed places in the first line: the offset at 0 to 19, a blank at 20, the expiry at 21 to
    // 40, the newline at 41.
    if (text.size() < kFirstLineSize || text[kFirstLineSize - 1] != '\n' || text[20] != ' ')
        return std::nullopt;
    TRecord record;
    record.upload.Id = id;
    std::int64_t expires = 0;
    if (!ParseNumber(text.substr(0, 20), record.upload.Offset) || !ParseNumber(text.substr(21, 20), expires))
        return std::nullopt;
    record.upload.Expires = TTusTime(std::chrono::seconds(expires));
    text.remove_prefix(kFirstLineSize);
    // Takes one "name value" line off the front of the text. On a mismatch the text stays where it
    // is, so the fields must come in the order RecordText writes them.
    const auto field = [&text](std::string_view name) -> std::optional<std::string_view> {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos || !text.starts_with(name) || text.substr(name.size(), 1) != " ")
            return std::nullopt;
        const std::string_view value = text.substr(name.size() + 1, end - name.size() - 1);
        text.remove_prefix(end + 1);
        return value;
    };
    const auto length = field("length");
    const auto group = field("group");
    const auto metadata = field("metadata");
    // The group key becomes part of the data file's path, so its form is checked here. An offset
    // beyond the length is refused because callers subtract one from the other.
    if (!length || !group || !metadata || !ParseNumber(*length, record.upload.Length) ||
        group->size() != kGroupKeyLength || !IsLowerHex(*group) || record.upload.Offset > record.upload.Length)
        return std::nullopt;
    record.groupKey = *group;
    record.upload.Metadata = *metadata;
    return record;
}

// A new record starts at offset 0. Each value ends at the next newline, so the metadata must not
// contain one; empty metadata still gets its line.
std::string RecordText(std::uint64_t length, std::string_view groupKey, std::string_view metadata, TTusTime expires) {
    const auto first = FirstLine(0, expires);
    std::string text(first.begin(), first.end());
    text += "length " + std::to_string(length) + "\n";
    text.append("group ").append(groupKey).append("\n");
    text.append("metadata ").append(metadata).append("\n");
    return text;
}

// Reads a whole record from an open file, its first line under a shared lock.
std::optional<TRecord> ReadRecord(int fd, std::string_view id) {
    // A shared lock lets readers in together but waits for WriteFirstLine, so the offset and
    // expiry are never seen half rewritten. The later lines do not change after creation and need
    // no lock.
    if (!LockRange(fd, F_RDLCK, 0, kFirstLineSize, true))
        throw SystemError("The upload's record cannot be locked");
    std::string text(kMaxRecordSize, '\0');
    std::size_t size = 0;
    // pread leaves the descriptor's position alone. The loop ends at the end of the file, at an
    // error or at the size limit, and ParseRecord judges what was read.
    while (size < text.size()) {
        const ssize_t got = ::pread(fd, text.data() + size, text.size() - size, static_cast<off_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    // Unlocks only the first line. On a writer's descriptor the far byte stays locked.
    LockRange(fd, F_UNLCK, 0, kFirstLineSize, false);
    text.resize(size);
    return ParseRecord(id, text);
}

// Whether the name still leads to the file that fd has open.
bool StillNamed(int fd, const std::string &path) {
    // A lock belongs to the open file, not to its name. If the record was renamed or unlinked
    // before the lock was gained, the device and inode no longer match, or the name is gone.
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

void MakeFolder(const std::string &path) {
    // A folder that is already there is fine. Only the last part of the path is made, so the
    // parent must exist.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw SystemError("The upload folder " + path + " cannot be made");
}

// <id>-<group key>-<length>.part
struct TDataName {
    // The two views point into the name given to ParseDataName, which must outlive them.
    std::string_view id;
    std::string_view groupKey;
    std::uint64_t length = 0;
};
std::optional<TDataName> ParseDataName(std::string_view name) {
    if (!name.ends_with(kDataSuffix))
        return std::nullopt;
    name.remove_suffix(kDataSuffix.size());
    TDataName parsed;
    // The shortest name without its suffix has 32 + 32 + 3 = 67 characters: id, group key, two
    // dashes and one digit. The size test comes first so that the indexing stays inside the name.
    if (name.size() < kIdLength + kGroupKeyLength + 3 || name[kIdLength] != '-' ||
        name[kIdLength + 1 + kGroupKeyLength] != '-')
        return std::nullopt;
    parsed.id = name.substr(0, kIdLength);
    parsed.groupKey = name.substr(kIdLength + 1, kGroupKeyLength);
    if (!IsLowerHex(parsed.id) || !IsLowerHex(parsed.groupKey) ||
        !ParseNumber(name.substr(kIdLength + kGroupKeyLength + 2), parsed.length))
        return std::nullopt;
    return parsed;
}

// The names in a folder; nothing when it cannot be read.
std::vector<std::string> NamesIn(const std::string &folder) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return names;
    // A directory stream of this call's own: readdir is safe on it.
    while (const dirent *entry = ::readdir(dir.get())) // NOLINT(concurrency-mt-unsafe)
        names.emplace_back(entry->d_name);
    return names;
}

} // namespace

// --- the writer ------------------------------------------------------------

TTusUploadWriter::TTusUploadWriter(platform::TDurability durability, std::string recordPath, std::string finishedPath,
                                   TTusUpload upload, int recordFd, std::string dataPath, int dataFd) noexcept
    : durability_(durability), recordPath_(std::move(recordPath)), finishedPath_(std::move(finishedPath)),
      upload_(std::move(upload)), recordFd_(recordFd), dataPath_(std::move(dataPath)), dataFd_(dataFd) {}

// Both descriptors are taken and replaced by -1, so the moved-from writer closes nothing and the
// lock stays held by the new one.
TTusUploadWriter::TTusUploadWriter(TTusUploadWriter &&other) noexcept
    : durability_(other.durability_), recordPath_(std::move(other.recordPath_)),
      finishedPath_(std::move(other.finishedPath_)), upload_(std::move(other.upload_)),
      recordFd_(std::exchange(other.recordFd_, -1)), dataPath_(std::move(other.dataPath_)),
      dataFd_(std::exchange(other.dataFd_, -1)), written_(other.written_), trimmed_(other.trimmed_) {}

TTusUploadWriter::~TTusUploadWriter() {
    // Closing the record's description lets its lock go.
    if (dataFd_ >= 0)
        ::close(dataFd_);
    if (recordFd_ >= 0)
        ::close(recordFd_);
}

void TTusUploadWriter::Write(const void *data, std::size_t size) {
    if (!trimmed_) {
        // The first Write of a writer cuts the file back to the committed offset. If a request
        // wrote 40 bytes past offset 60 and then failed its checksum, the file is 100 bytes long
        // and shrinks to 60 here.
        if (::ftruncate(dataFd_, static_cast<off_t>(upload_.Offset)) != 0)
            throw SystemError("The upload cannot be written");
        trimmed_ = true;
    }
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        // The position comes from the committed offset plus this writer's bytes, and a short write
        // simply continues from there. The record does not know of them until Commit or Finish.
        const ssize_t put = ::pwrite(dataFd_, bytes, size, static_cast<off_t>(upload_.Offset + written_));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError("The upload cannot be written");
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

void TTusUploadWriter::WriteFirstLine(std::uint64_t offset, TTusTime expires) {
    const auto line = FirstLine(offset, expires);
    // Waits for readers to finish and keeps new ones out while the line is replaced. This range is
    // apart from the writer's byte, which stays locked throughout.
    if (!LockRange(recordFd_, F_WRLCK, 0, kFirstLineSize, true))
        throw SystemError("The upload's record cannot be locked");
    const bool written = ::pwrite(recordFd_, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
    // Saved before the unlock, which may change errno.
    const int error = errno;
    LockRange(recordFd_, F_UNLCK, 0, kFirstLineSize, false);
    if (!written) {
        errno = error;
        throw SystemError("The upload's record cannot be written");
    }
}

void TTusUploadWriter::Commit(TTusTime expires) {
    // The bytes first: the offset never tells of bytes a power cut can take.
    const bool flushed = durability_ == platform::TDurability::Flushed;
    if (flushed && written_ > 0 && !platform::FlushFileData(dataFd_))
        throw SystemError("The upload cannot be flushed");
    // The bytes written since the last commit enter the record here: offset 60 with 40 written is
    // stored as 100.
    WriteFirstLine(upload_.Offset + written_, expires);
    if (flushed && !platform::FlushFileData(recordFd_))
        throw SystemError("The upload cannot be flushed");
    // Changed after the record was written, so an exception above leaves the object at its old
    // offset. With the count back at 0, the next Write continues right behind.
    upload_.Offset += written_;
    upload_.Expires = expires;
    written_ = 0;
}

void TTusUploadWriter::Finish(TTusTime expires) {
    // The record says complete before it moves. Until the rename, Find sees offset equal to length
    // and already reports the upload as finished.
    WriteFirstLine(upload_.Length, expires);
    MakeFolder(finishedPath_.substr(0, finishedPath_.rfind('/')));
    // The rename takes the record from where Lock looks, so no later request can write to it. The
    // data file is unlinked after that; the result is ignored, since the application may have
    // moved the file away. If the process stops in between, RemoveExpired clears the leftover data
    // file.
    if (::rename(recordPath_.c_str(), finishedPath_.c_str()) != 0)
        throw SystemError("The upload's record cannot be moved");
    ::unlink(dataPath_.c_str());
    upload_.Offset = upload_.Length;
    upload_.Expires = expires;
    upload_.Finished = true;
}

// Results are ignored, so a second call does no harm. The lock is held until the writer is
// destroyed.
void TTusUploadWriter::Remove() {
    // The bytes first: a record without them is never written again.
    ::unlink(dataPath_.c_str());
    ::unlink(recordPath_.c_str());
}

// --- the store -------------------------------------------------------------

TTusUploadStore::TTusUploadStore(std::string folder, platform::TDurability durability)
    : folder_(std::move(folder)), durability_(durability) {}

// Checked before an id from a request is put into a path.
bool TTusUploadStore::IsUploadId(std::string_view id) noexcept {
    return id.size() == kIdLength && IsLowerHex(id);
}

std::string TTusUploadStore::RecordPath(std::string_view id) const {
    return folder_ + "/" + std::string(id) + std::string(kRecordSuffix);
}

std::string TTusUploadStore::FinishedPath(std::string_view id) const {
    return folder_ + "/" + std::string(kFinishedFolder) + "/" + std::string(id) + std::string(kRecordSuffix);
}

// Group and length are in the name so that Create can count uploads and bytes from the folder's
// listing, without opening a record.
std::string TTusUploadStore::DataPath(std::string_view id, std::string_view groupKey, std::uint64_t length) const {
    return folder_ + "/" + std::string(id) + "-" + std::string(groupKey) + "-" + std::to_string(length) +
           std::string(kDataSuffix);
}

TTusUploadStore::TCreated TTusUploadStore::Create(std::uint64_t length, std::string_view metadata,
                                                  std::string_view group, TTusTime expires,
                                                  const TTusStoreLimits &limits) const {
    MakeFolder(folder_);
    MakeFolder(folder_ + "/" + std::string(kFinishedFolder));
    const std::string lockPath = folder_ + "/" + std::string(kCreationLock);
    // The whole file is locked until this function returns. Counting and adding are thus one step,
    // and two creations cannot both take the last free place.
    const TDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || !LockRange(lock.Get(), F_WRLCK, 0, 0, true))
        throw SystemError("The upload folder cannot be locked");

    const std::string groupKey = GroupKey(group);
    std::uint64_t uploads = 0;
    std::uint64_t inGroup = 0;
    std::uint64_t bytes = 0;
    // Counts data files by the full length promised in their names, not by the bytes received so
    // far. Finished uploads have none in this folder and do not count.
    for (const std::string &name : NamesIn(folder_)) {
        const auto data = ParseDataName(name);
        if (!data)
            continue;
        ++uploads;
        inGroup += data->groupKey == groupKey ? 1 : 0;
        bytes += data->length;
    }
    if (uploads >= limits.MaxUploads)
        return {TCreateOutcome::TooManyUploads, {}};
    if (inGroup >= limits.MaxUploadsPerGroup)
        return {TCreateOutcome::TooManyInGroup, {}};
    // The first test keeps the subtraction from wrapping. With a limit of 1000 and 900 already
    // promised, a length of 100 still fits and 101 does not.
    if (bytes > limits.MaxBytes || length > limits.MaxBytes - bytes)
        return {TCreateOutcome::NoRoom, {}};

    // The record first: bytes never lie in the folder without one.
    const std::string id = NewId();
    // The record is written under a temporary name and gets its own once complete, so no reader
    // meets half of it.
    platform::TTemporaryFile record = platform::TTemporaryFile::CreateIn(folder_, 0600);
    const std::string text = RecordText(length, groupKey, metadata, expires);
    if (!record.WriteAll(text.data(), text.size()) || !record.PutInPlaceIfAbsent(RecordPath(id), durability_))
        throw SystemError("The upload's record cannot be written");
    const std::string dataPath = DataPath(id, groupKey, length);
    // The mode a stored file gets: the finished bytes may take its name.
    const TDescriptor data(::open(dataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!data) {
        // The record just made is taken back, since it has no data file. errno is kept for the
        // exception because unlink may change it.
        const int error = errno;
        ::unlink(RecordPath(id).c_str());
        errno = error;
        throw SystemError("The upload's file cannot be made");
    }
    // The bytes of the files are one thing, their names another: flushing the folder lets the new
    // names outlast a power cut.
    if (durability_ == platform::TDurability::Flushed && !platform::FlushFolder(folder_))
        throw SystemError("The upload folder cannot be flushed");
    return {TCreateOutcome::Created, id};
}

std::optional<TTusUpload> TTusUploadStore::Find(std::string_view id) const {
    if (!IsUploadId(id))
        return std::nullopt;
    // The unfinished place comes first because Finish moves a record from there to the finished
    // folder. An upload that finishes between the two looks is still found; in the other order it
    // could be missed in both.
    for (const bool finished : {false, true}) {
        const std::string path = finished ? FinishedPath(id) : RecordPath(id);
        const TDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT)
                continue;
            throw SystemError("The upload's record cannot be opened");
        }
        std::optional<TRecord> record = ReadRecord(fd.Get(), id);
        // A record that cannot be parsed counts as no upload at all.
        if (!record)
            return std::nullopt;
        record->upload.Finished = finished || record->upload.Offset == record->upload.Length;
        return std::move(record->upload);
    }
    return std::nullopt;
}

// Gives a writer when the upload is there and free, Busy when another holds it, and no writer when
// the id, the record or the data file is missing. It does not look at the expiry; callers do.
TTusUploadStore::TLocked TTusUploadStore::Lock(std::string_view id) const {
    if (!IsUploadId(id))
        return {};
    std::string recordPath = RecordPath(id);
    // Opened for writing as well, since an exclusive lock needs that and WriteFirstLine writes
    // through this descriptor.
    TDescriptor record(::open(recordPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!record) {
        if (errno == ENOENT)
            return {};
        throw SystemError("The upload's record cannot be opened");
    }
    // Does not wait. The lock belongs to this open file, so it also keeps out another thread of
    // the same process, and closing the descriptor releases it.
    if (!LockRange(record.Get(), F_WRLCK, kWriterByte, 1, false)) {
        if (errno == EAGAIN || errno == EACCES)
            return {TLockOutcome::Busy, std::nullopt};
        throw SystemError("The upload cannot be locked");
    }
    // A writer before this one may have finished or removed it meanwhile.
    if (!StillNamed(record.Get(), recordPath))
        return {};
    // Read after the lock is held, so the offset is the one the last writer left and no other
    // writer can move it.
    std::optional<TRecord> parsed = ReadRecord(record.Get(), id);
    if (!parsed)
        return {};
    std::string dataPath = DataPath(id, parsed->groupKey, parsed->upload.Length);
    TDescriptor data(::open(dataPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!data) {
        if (errno == ENOENT)
            return {};
        throw SystemError("The upload's file cannot be opened");
    }
    std::string finishedPath = FinishedPath(id);
    // Both descriptors pass to the writer, and the lock goes with the record's.
    TTusUploadWriter writer(durability_, std::move(recordPath), std::move(finishedPath), std::move(parsed->upload),
                            record.Release(), std::move(dataPath), data.Release());
    return {TLockOutcome::Locked, std::move(writer)};
}

// Clears a record that Lock gives no writer for because its data file is missing. It takes the
// writer's lock itself, so it does not interfere with a request that holds the upload.
bool TTusUploadStore::RemoveRecordWithoutData(std::string_view id) const {
    const std::string recordPath = RecordPath(id);
    const TDescriptor record(::open(recordPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!record || !LockRange(record.Get(), F_WRLCK, kWriterByte, 1, false) || !StillNamed(record.Get(), recordPath))
        return false;
    const std::optional<TRecord> parsed = ReadRecord(record.Get(), id);
    // Goes on only when the data file is known to be absent. If access fails for another reason,
    // the record stays.
    if (!parsed || ::access(DataPath(id, parsed->groupKey, parsed->upload.Length).c_str(), F_OK) == 0 ||
        errno != ENOENT)
        return false;
    return ::unlink(recordPath.c_str()) == 0;
}

bool TTusUploadStore::RemoveFinished(std::string_view id) const {
    // True only for the call that really unlinked the record, so two calls at once do not both
    // report it.
    return IsUploadId(id) && ::unlink(FinishedPath(id).c_str()) == 0;
}

// Works in three passes: expired unfinished uploads, data files without a record, and expired
// finished records. The result counts uploads removed by the first and last; leftover data files
// are not counted.
std::size_t TTusUploadStore::RemoveExpired(TTusTime now) const {
    std::size_t removed = 0;
    // The list is taken once and serves the first two passes. Create makes the record before the
    // data file, so a data file in this list whose record is missing has lost it, and is not one
    // still being created.
    const std::vector<std::string> names = NamesIn(folder_);
    for (const std::string &name : names) {
        if (!name.ends_with(kRecordSuffix))
            continue;
        const std::string_view id = std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
        // A first look without the writer's lock, so that uploads still in time are not blocked.
        // Names that are no upload ids give nothing here and are skipped.
        const std::optional<TTusUpload> upload = Find(id);
        if (!upload || upload->Expires > now)
            continue;
        // An upload that is busy is left for a later call.
        TLocked locked = Lock(id);
        // The expiry read again under the lock: a writer may have moved it.
        if (locked.Writer && locked.Writer->Upload().Expires <= now) {
            locked.Writer->Remove();
            ++removed;
        } else if (locked.Outcome == TLockOutcome::NotFound && RemoveRecordWithoutData(id)) {
            ++removed;
        }
    }
    // Bytes whose record has gone: their upload finished, or was removed, as
    // they were being removed themselves.
    for (const std::string &name : names)
        if (const auto data = ParseDataName(name);
            data && ::access(RecordPath(data->id).c_str(), F_OK) != 0 && errno == ENOENT)
            ::unlink((folder_ + "/" + name).c_str());
    const std::string finishedFolder = folder_ + "/" + std::string(kFinishedFolder);
    for (const std::string &name : NamesIn(finishedFolder)) {
        if (!name.ends_with(kRecordSuffix))
            continue;
        const std::string_view id = std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
        // Find looks at the unfinished place first, so Finished is tested before the finished
        // record is removed.
        const std::optional<TTusUpload> upload = Find(id);
        if (upload && upload->Finished && upload->Expires <= now && RemoveFinished(id))
            ++removed;
    }
    return removed;
}

} // namespace ostrel::tus
