#pragma once
// A FUSE mount with one regular file whose reads never return, as on a
// network mount that has stopped answering (stalled_file_system.py, under
// Debian's Python with python3-pyfuse3). Ending it makes the waiting reads
// fail, so that whoever was stuck in them goes on.

#include <chrono>
#include <string>

#include <sys/types.h>

namespace ostrel::host::testing {

class StalledFileSystem {
public:
    // Mounts it in a fresh folder; Mounted() tells whether that worked.
    StalledFileSystem();
    ~StalledFileSystem();
    StalledFileSystem(const StalledFileSystem &) = delete;
    StalledFileSystem &operator=(const StalledFileSystem &) = delete;

    bool Mounted() const noexcept { return mounted_; }
    // What went wrong, when it did not mount.
    const std::string &Output() const noexcept { return output_; }
    std::string File() const { return folder_ + "/mount/key.pem"; }
    // True once a read of the file has begun and waits.
    bool WaitForRead(std::chrono::milliseconds within);
    // Ends the file system: the waiting reads fail.
    void End();

private:
    bool WaitForLine(const std::string &line, std::chrono::milliseconds within);

    std::string folder_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string output_;
    bool mounted_ = false;
};

} // namespace ostrel::host::testing
