#pragma once
// A folder on a disk that loses power: tests/powercut/powercut_fs.py serving
// DISK/tree at a mount point through FUSE, started and ended by this object.
// What it keeps of a cut, and what it does not, is said in that script.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ostrel::testing {

class PowerCutDisk {
public:
    // Whether this machine can mount it (/dev/fuse, Debian's python3 with
    // pyfuse3); why not in `why` otherwise.
    static bool Available(std::string &why);

    // Mounts disk/tree (which must exist) at mountPoint (made if missing).
    // failFlushes: "files" or "folders" makes those flushes fail with EIO.
    PowerCutDisk(std::filesystem::path disk, std::filesystem::path mountPoint, std::string failFlushes = {});
    // Unmounts as Unmount does, and detaches the mount if the file system is gone.
    ~PowerCutDisk();
    PowerCutDisk(const PowerCutDisk &) = delete;
    PowerCutDisk &operator=(const PowerCutDisk &) = delete;

    bool Mounted() const noexcept { return mounted_; }
    const std::filesystem::path &MountPoint() const noexcept { return mountPoint_; }
    // What the file system printed: its acknowledgements and any error.
    const std::string &Log() const noexcept { return log_; }

    // Everything not yet flushed is lost; from now on every operation on the
    // mount fails. False when the file system did not acknowledge it.
    bool CutPower();
    // Names and inodes become durable, file data does not (a journal commit).
    bool CommitJournal();
    // Ends the file system; after a cut disk/tree then holds what was
    // durable. False when it did not end as asked.
    bool Unmount();

private:
    bool Tell(int signal, std::string_view acknowledgement);
    // The index of the first of lines that the file system prints next; -1
    // when none comes in time.
    int WaitForLine(std::initializer_list<std::string_view> lines, std::chrono::milliseconds within);

    std::filesystem::path mountPoint_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    bool mounted_ = false;
    std::string log_;
    std::size_t seen_ = 0; // log_ up to here holds lines already looked at
};

} // namespace ostrel::testing
