#include "platform/temporary_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// ".ostrel-<machine>.<pid>.<start>.<16 hex>.tmp": the machine and the
// process that made it, told from a later process of the same number by its
// start time, so that nodes sharing one folder tell their temporaries apart.
// Earlier versions named them ".ostrel-<pid>.<start>.<16 hex>.tmp" and
// ".ostrel-<16 hex>.tmp", which say nothing of the machine.
constexpr std::string_view kPrefix = ".ostrel-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kMachineLabelMax = 64;

// The start time of a process in clock ticks since boot, from /proc; 0 when
// unknown.
unsigned long long StartTimeOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    // The command name may hold anything, spaces included, up to its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::size_t at = close + 1;
    // Fields 3 and on follow; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos)
            return 0;
    }
    unsigned long long start = 0;
    const char *first = stat.data() + at + 1;
    std::from_chars(first, stat.data() + stat.size(), start);
    return start;
}

struct ProcessMark {
    std::string_view machine; // empty for the earlier names
    long pid;
    unsigned long long start;
};

std::string MachineNameOfThisHost() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        name[0] = '\0';
    return MachineLabel(name.data());
}

const ProcessMark &ThisProcess() {
    static const ProcessMark mark{ThisMachineLabel(), static_cast<long>(::getpid()), StartTimeOf(::getpid())};
    return mark;
}

std::string NameIn(const std::string &folder, std::uint64_t tag) {
    const ProcessMark &self = ThisProcess();
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, ".%ld.%llu.%016llx", self.pid, self.start,
                  static_cast<unsigned long long>(tag));
    std::string path = folder;
    path += '/';
    path += kPrefix;
    path += self.machine;
    path += numbers;
    path += kSuffix;
    return path;
}

// Distinct between the threads of this process and over time; a clash only
// costs another attempt.
std::uint64_t FreshTag(int attempt) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto thread = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return (now * 0x9e3779b97f4a7c15ULL) ^ (thread << 17) ^ static_cast<std::uint64_t>(attempt);
}

bool AllHex(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool AllDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The process a temporary's name says made it; no machine and pid 0 for the
// oldest names, no machine for the next ones.
bool ParseName(std::string_view name, ProcessMark &maker) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix))
        return false;
    std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const auto tagDot = middle.rfind('.');
    if (tagDot == std::string_view::npos) {
        maker = {{}, 0, 0};
        return middle.size() == 16 && AllHex(middle);
    }
    const std::string_view tag = middle.substr(tagDot + 1);
    middle = middle.substr(0, tagDot);
    const auto startDot = middle.rfind('.');
    if (tag.size() != 16 || !AllHex(tag) || startDot == std::string_view::npos)
        return false;
    const std::string_view start = middle.substr(startDot + 1);
    middle = middle.substr(0, startDot);
    const auto pidDot = middle.rfind('.');
    const std::string_view pid = pidDot == std::string_view::npos ? middle : middle.substr(pidDot + 1);
    const std::string_view machine = pidDot == std::string_view::npos ? std::string_view{} : middle.substr(0, pidDot);
    if (!AllDigits(pid) || !AllDigits(start))
        return false;
    if (pidDot != std::string_view::npos && (machine.empty() || machine.size() > kMachineLabelMax ||
                                             !std::all_of(machine.begin(), machine.end(), IsLabelCharacter)))
        return false;
    maker.machine = machine;
    std::from_chars(pid.data(), pid.data() + pid.size(), maker.pid);
    std::from_chars(start.data(), start.data() + start.size(), maker.start);
    return true;
}

bool StillRuns(const ProcessMark &maker) {
    if (maker.pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(maker.pid), 0) != 0 && errno == ESRCH)
        return false;
    // A process of that number runs: the same one only if it started then.
    const unsigned long long start = StartTimeOf(maker.pid);
    return start == 0 || maker.start == 0 || start == maker.start;
}

// Only a temporary that this machine made can be known to be stale: a
// process number says nothing on another machine sharing the folder, and the
// earlier names do not say where they were made (one may be another node's
// upload in progress, made by an earlier version).
bool MayBeInUse(const ProcessMark &maker) {
    if (maker.machine != ThisProcess().machine)
        return true;
    return StillRuns(maker);
}

// Links an open file at path; without allocating, as the callers may not
// throw. The descriptor itself serves where the system lets this caller link
// one (the file's creator, or a privileged caller); elsewhere its entry in
// /proc does, at the cost of walking that path.
bool LinkDescriptor(int fd, const char *path) noexcept {
    if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOENT && errno != EPERM)
        return false;
    std::array<char, 32> proc{};
    std::snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc.data(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

bool UnnamedFilesCanBeLinked() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

} // namespace

TTemporaryFile TTemporaryFile::CreateIn(const std::string &folder, mode_t mode) {
    if (UnnamedFilesCanBeLinked()) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0)
            return TTemporaryFile(folder, {}, fd);
        // Other errors are the folder's: a named file would meet them too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw std::system_error(errno, std::generic_category(), folder);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = NameIn(folder, FreshTag(attempt));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return TTemporaryFile(folder, std::move(path), fd);
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), folder);
    }
    throw std::system_error(EEXIST, std::generic_category(), folder);
}

TTemporaryFile::TTemporaryFile(std::string folder, std::string path, int fd) noexcept
    : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}

TTemporaryFile::TTemporaryFile(TTemporaryFile &&other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.path_.clear();
}

TTemporaryFile::~TTemporaryFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!path_.empty())
        ::unlink(path_.c_str());
}

bool TTemporaryFile::WriteAll(const void *data, std::size_t size) noexcept {
    auto bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool TTemporaryFile::LinkNamed() noexcept {
    // An unnamed file cannot replace another in one step: it gets a name of
    // our pattern for the instant before the rename.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = NameIn(folder_, FreshTag(attempt));
        if (LinkDescriptor(fd_, path.c_str())) {
            path_ = std::move(path);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool TTemporaryFile::Close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

bool TTemporaryFile::PutInPlace(const std::string &target, TDurability durability) noexcept {
    const bool flushed = durability == TDurability::Flushed;
    // The data first, so that a name that survives a power cut leads to all of it.
    bool done = (!flushed || FlushFileData(fd_)) && (!path_.empty() || LinkNamed());
    int error = errno;
    // An error the file system reports only at the close fails the write.
    if (!Close() && done) {
        done = false;
        error = errno;
    }
    if (done && ::rename(path_.c_str(), target.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (done) {
        path_.clear();
        // The file is in place whatever this says; the caller hears of it.
        return !flushed || FlushFolder(folder_);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    errno = error;
    return false;
}

bool TTemporaryFile::PutInPlaceIfAbsent(const std::string &target, TDurability durability) noexcept {
    const bool flushed = durability == TDurability::Flushed;
    struct stat written {};
    const bool known = ::fstat(fd_, &written) == 0;
    bool done = !flushed || FlushFileData(fd_);
    // A link, unlike a rename, never replaces a file of that name.
    done = done && (path_.empty() ? LinkDescriptor(fd_, target.c_str()) : ::link(path_.c_str(), target.c_str()) == 0);
    const bool linked = done;
    int error = errno;
    // An error the file system reports only at the close fails the write.
    if (!Close() && done) {
        done = false;
        error = errno;
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    // After the temporary's name has gone, so that the flush records the link alone.
    if (done && flushed && !FlushFolder(folder_)) {
        done = false;
        error = errno;
    }
    // The file just linked goes again, unless another has taken the name since.
    struct stat now {};
    if (linked && !done && known && ::stat(target.c_str(), &now) == 0 && now.st_dev == written.st_dev &&
        now.st_ino == written.st_ino)
        ::unlink(target.c_str());
    errno = error;
    return done;
}

std::string MachineLabel(std::string_view hostName) {
    std::string label;
    for (const char c : hostName.substr(0, kMachineLabelMax))
        label += IsLabelCharacter(c) ? c : '_';
    return label.empty() ? std::string("unnamed") : label;
}

const std::string &ThisMachineLabel() {
    static const std::string label = MachineNameOfThisHost();
    return label;
}

bool IsTemporaryName(std::string_view name) noexcept {
    ProcessMark maker{};
    return ParseName(name, maker);
}

std::size_t RemoveStaleTemporaries(const std::string &folder) noexcept {
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return 0;
    std::size_t removed = 0;
    try {
        // A directory stream of this call's own: readdir is safe on it.
        while (const dirent *entry = ::readdir(dir.get())) { // NOLINT(concurrency-mt-unsafe)
            ProcessMark maker{};
            if (!ParseName(entry->d_name, maker) || MayBeInUse(maker))
                continue;
            // Only a plain file: a folder or a link of that name is not ours.
            struct stat info {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
                continue;
            if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0)
                ++removed;
        }
    } catch (...) {
        // Out of memory while reading /proc: what is left stays for next time.
    }
    return removed;
}

std::size_t RemoveStaleTemporariesBelow(const std::string &root, int depth) noexcept {
    std::size_t removed = RemoveStaleTemporaries(root);
    if (depth <= 0)
        return removed;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(root.c_str()), &::closedir);
    if (!dir)
        return removed;
    try {
        // A directory stream of this call's own: readdir is safe on it.
        while (const dirent *entry = ::readdir(dir.get())) { // NOLINT(concurrency-mt-unsafe)
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
                removed += RemoveStaleTemporariesBelow(root + "/" + entry->d_name, depth - 1);
        }
    } catch (...) {
        // Out of memory for a path: the rest stays for next time.
    }
    return removed;
}

} // namespace ostrel::platform
