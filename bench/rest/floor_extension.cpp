// The floor of the REST figures: an extension that does only what every
// request of OstrelHelper must cost through ostrel-host, with none of the
// web, REST or method work. It hands each request off the way OstrelHelper
// does (the platform completion queue, 25 workers) and answers from a
// worker with EchoString's small reply. A request with a body reads all of
// it with ReadClient and stores three quarters of it (the size of what the
// Base64 in an upload decodes to) beside the library in MobileLog/bench,
// through a temporary file and a rename as an upload does.
//
// What OstrelHelper reaches is at most what this reaches on the same machine.

#include <isapi.h>

#include <platform/completion_queue.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kWorkers = 25;
constexpr unsigned kStoredNames = 256;
constexpr char kReply[] = "{\"result\":[\"abc\"]}";

std::filesystem::path OwnFolder() {
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&OwnFolder), &info);
    return std::filesystem::path(info.dli_fname ? info.dli_fname : ".").parent_path();
}

bool ReadBody(EXTENSION_CONTROL_BLOCK &ecb, std::string &body) {
    body.assign(reinterpret_cast<const char *>(ecb.lpbData), ecb.cbAvailable);
    body.resize(ecb.cbTotalBytes);
    std::size_t have = ecb.cbAvailable;
    while (have < body.size()) {
        DWORD size = static_cast<DWORD>(body.size() - have);
        if (!ecb.ReadClient(ecb.ConnID, body.data() + have, &size) || size == 0)
            return false;
        have += size;
    }
    return true;
}

bool WriteAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

class Floor {
public:
    Floor() : storeFolder_(OwnFolder() / "MobileLog" / "bench") {
        for (int i = 0; i < kWorkers; ++i)
            workers_.emplace_back([this] { Work(); });
    }
    ~Floor() {
        for (std::size_t i = 0; i < workers_.size(); ++i)
            queue_.Post(0, 0, 0);
        for (std::thread &worker : workers_)
            worker.join();
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    bool HandOff(EXTENSION_CONTROL_BLOCK &ecb) { return queue_.Post(reinterpret_cast<std::uintptr_t>(&ecb), 0, 0); }

private:
    void Work() {
        std::string body;
        while (std::optional<ostrel::platform::CompletionPacket> packet = queue_.Wait()) {
            if (packet->key == 0)
                break;
            EXTENSION_CONTROL_BLOCK &ecb = *reinterpret_cast<EXTENSION_CONTROL_BLOCK *>(packet->key);
            const bool stored = ecb.cbTotalBytes == 0 || (ReadBody(ecb, body) && Store(body));
            Answer(ecb, stored);
            ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
        }
    }

    bool Store(const std::string &body) {
        const unsigned serial = serial_.fetch_add(1);
        const std::filesystem::path temporary = storeFolder_ / ("floor-" + std::to_string(serial) + ".tmp");
        const std::filesystem::path target = storeFolder_ / ("floor-" + std::to_string(serial % kStoredNames) + ".bin");
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool written = WriteAll(fd, body.data(), body.size() / 4 * 3);
        const bool closed = close(fd) == 0;
        if (written && closed && rename(temporary.c_str(), target.c_str()) == 0)
            return true;
        unlink(temporary.c_str());
        return false;
    }

    static void Answer(EXTENSION_CONTROL_BLOCK &ecb, bool stored) {
        const std::string head = "Content-Type: text/html\r\nContent-Length: " + std::to_string(sizeof kReply - 1) +
                                 "\r\nPragma: dssession=1.2.3,dssessionexpires=1200000\r\n\r\n";
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                  const_cast<char *>(stored ? "200 OK" : "500 Internal Server Error"), nullptr,
                                  reinterpret_cast<DWORD *>(const_cast<char *>(head.c_str())));
        DWORD size = sizeof kReply - 1;
        ecb.WriteClient(ecb.ConnID, const_cast<char *>(kReply), &size, 0);
    }

    std::filesystem::path storeFolder_;
    ostrel::platform::CompletionQueue queue_;
    std::atomic<unsigned> serial_{0};
    std::vector<std::thread> workers_;
};

// The library's one instance, from GetExtensionVersion to TerminateExtension.
std::unique_ptr<Floor> &Instance() {
    static std::unique_ptr<Floor> instance;
    return instance;
}

} // namespace

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO *version) {
    version->dwExtensionVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    std::strncpy(version->lpszExtensionDesc, "REST floor", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    Instance() = std::make_unique<Floor>();
    return TRUE;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *ecb) {
    return Instance()->HandOff(*ecb) ? HSE_STATUS_PENDING : HSE_STATUS_ERROR;
}

EXPORT BOOL TerminateExtension(DWORD) {
    Instance().reset();
    return TRUE;
}
