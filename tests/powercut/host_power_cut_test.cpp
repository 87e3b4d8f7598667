// The real host and extension on a disk that loses power. Clients upload
// (new names and replacements, small and 10 MiB) while the power is cut at a
// random moment; the disk comes back with what was durable, a new host starts
// on it, and then: every upload answered as stored is there byte for byte,
// every name holds its earlier file or one of its uploads whole, the proxy
// script is whole, and the host's start-up has left no temporary file.
// OSTREL_POWER_CUT_SEED replays a run; OSTREL_POWER_CUT_ROUNDS sets its cuts.

#include "host_process.h"
#include "power_cut_disk.h"
#include "raw_client.h"
#include "temp_folder.h"
#include "upload_bytes.h"

#include <platform/temporary_file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using host::testing::HostProcess;
using host::testing::RawClient;

constexpr const char *kUploadPath = "/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper/UploadImage";
constexpr const char *kSuccess = R"({"result":["{\"result\":\"success\"}"]})";
const char *const kSessions[] = {"s1", "s2"};
constexpr int kClients = 8;
constexpr int kSuccessesBeforeACut = 8;
constexpr std::size_t kBig = 10 << 20;

std::uint64_t EnvironmentNumber(const char *name, std::uint64_t otherwise) {
    const char *text = std::getenv(name); // NOLINT(concurrency-mt-unsafe): read before any thread starts
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// An upload's bytes say which upload they are: a header with its id and
// size, then bytes that follow from the id, so that a file read back tells
// whether it is one upload whole.
std::string Content(std::uint64_t id, std::size_t size) {
    char header[40];
    const int length =
        std::snprintf(header, sizeof header, "#%016llx:%010zu#", static_cast<unsigned long long>(id), size);
    std::string bytes(header, static_cast<std::size_t>(length));
    std::mt19937_64 random(id);
    while (bytes.size() + 8 <= size) {
        const std::uint64_t word = random();
        bytes.append(reinterpret_cast<const char *>(&word), 8);
    }
    bytes.resize(size, '.');
    return bytes;
}

// The upload whose bytes these are whole, or nothing.
std::optional<std::uint64_t> UploadIn(const std::string &bytes) {
    unsigned long long id = 0;
    std::size_t size = 0;
    if (bytes.size() < 28 || std::sscanf(bytes.c_str(), "#%16llx:%10zu#", &id, &size) != 2 || size != bytes.size() ||
        bytes != Content(id, size))
        return std::nullopt;
    return id;
}

std::string Describe(const std::string &bytes) {
    if (const auto id = UploadIn(bytes))
        return "upload " + std::to_string(*id);
    return bytes.empty() ? "an empty file" : "a broken file of " + std::to_string(bytes.size()) + " bytes";
}

enum class Outcome { Stored, Failed, Unanswered };

struct Upload {
    std::uint64_t id = 0;
    std::string file; // session/name
    std::size_t size = 0;
    Clock::time_point sent;
    Clock::time_point answered = Clock::time_point::max(); // never, when unanswered
    Outcome outcome = Outcome::Unanswered;
    std::string reply;
};

// The extension folder, all of it on the disk: the library, its pages and
// scripts, the session folders, and the proxy it writes.
void LayOutSite(const fs::path &tree) {
    fs::create_directories(tree);
    fs::copy(OSTREL_SITE_DIR, tree, fs::copy_options::recursive);
    fs::copy_file(OSTREL_REAL_EXTENSION, tree / "OstrelHelper.dll", fs::copy_options::overwrite_existing);
    for (const char *session : kSessions)
        fs::create_directories(tree / "MobileLog" / session);
}

std::unique_ptr<HostProcess> StartHost(const fs::path &site, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"--extension", (site / "OstrelHelper.dll").string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    auto host = std::make_unique<HostProcess>(std::move(args));
    EXPECT_TRUE(host->Started()) << host->Output();
    return host;
}

std::string UploadRequest(const std::string &session, const std::string &name, const std::string &bytes) {
    const std::string body =
        R"({"sessionid":")" + session + R"(","filename":")" + name + R"(","image":")" + Base64(bytes) + R"("})";
    return std::string("POST ") + kUploadPath +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The names the clients write: replaced ones that live through every round,
// and new ones, each written once.
struct Names {
    static std::vector<std::string> Replaced() {
        std::vector<std::string> files;
        for (const char *session : kSessions) {
            for (int i = 0; i < 4; ++i)
                files.push_back(std::string(session) + "/r" + std::to_string(i) + ".png");
            files.push_back(std::string(session) + "/big.png");
        }
        return files;
    }
};

class HostOnPowerCutDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!PowerCutDisk::Available(why))
            GTEST_SKIP() << why;
        seed_ = EnvironmentNumber("OSTREL_POWER_CUT_SEED", std::random_device{}());
        rounds_ = static_cast<int>(EnvironmentNumber("OSTREL_POWER_CUT_ROUNDS", 4));
        std::cout << "power cut seed " << seed_ << " (OSTREL_POWER_CUT_SEED=" << seed_ << " replays it)" << std::endl;
        RecordProperty("seed", std::to_string(seed_));
        random_.seed(seed_);

        LayOutSite(Tree());
        std::uint64_t id = 1;
        for (const std::string &file : Names::Replaced()) {
            const std::string bytes = Content(id, file.ends_with("big.png") ? kBig : 1000);
            folder_.Write("disk/tree/MobileLog/" + file, bytes);
            known_[file] = id++;
        }
    }

    fs::path Tree() const { return folder_.Path() / "disk" / "tree"; }
    fs::path Mount() const { return folder_.Path() / "mnt"; }

    std::unique_ptr<PowerCutDisk> MountDisk() {
        auto disk = std::make_unique<PowerCutDisk>(folder_.Path() / "disk", Mount());
        EXPECT_TRUE(disk->Mounted()) << disk->Log();
        return disk;
    }

    // One client's uploads until told to stop.
    void Client(int client, std::uint16_t port, std::atomic<bool> &stop) {
        std::mt19937_64 random(seed_ * 1000003 + round_ * 101 + static_cast<unsigned>(client));
        std::unique_ptr<RawClient> connection;
        for (int sequence = 0; !stop; ++sequence) {
            Upload upload;
            upload.id = (static_cast<std::uint64_t>(round_ + 1) << 32) | (static_cast<std::uint64_t>(client) << 20) |
                        static_cast<std::uint64_t>(sequence);
            const char *session = kSessions[random() % 2];
            const unsigned kind = random() % 20;
            if (kind < 2 && bigInFlight_.fetch_add(1) < 2) {
                upload.file = std::string(session) + "/big.png";
                upload.size = kBig;
            } else {
                if (kind < 2)
                    bigInFlight_.fetch_sub(1);
                upload.file = kind < 11 ? std::string(session) + "/r" + std::to_string(random() % 4) + ".png"
                                        : std::string(session) + "/n" + std::to_string(upload.id) + ".png";
                upload.size = 64 + random() % (100 << 10);
            }
            const std::string request =
                UploadRequest(session, upload.file.substr(upload.file.find('/') + 1), Content(upload.id, upload.size));
            if (!connection || !connection->Connected())
                connection = std::make_unique<RawClient>(port, std::chrono::seconds(60));
            upload.sent = Clock::now();
            {
                std::lock_guard lock(mutex_);
                uploads_.push_back(upload);
            }
            std::optional<host::testing::Response> response;
            if (connection->Connected() && connection->Send(request))
                response = connection->Read();
            if (upload.size == kBig)
                bigInFlight_.fetch_sub(1);
            if (!response) {
                connection.reset();
                continue; // unanswered: the host is gone
            }
            std::lock_guard lock(mutex_);
            Upload &recorded =
                *std::find_if(uploads_.rbegin(), uploads_.rend(), [&](const Upload &u) { return u.id == upload.id; });
            recorded.answered = Clock::now();
            recorded.reply = response->body;
            recorded.outcome =
                response->status == 200 && response->body == kSuccess ? Outcome::Stored : Outcome::Failed;
            if (recorded.outcome == Outcome::Stored)
                ++stored_;
        }
    }

    // Uploads from many clients until the power goes, at a random moment
    // after some have been answered as stored.
    void UploadAndCut(PowerCutDisk &disk, HostProcess &host) {
        stored_ = 0;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client)
            clients.emplace_back([&, client] { Client(client, host.Port(), stop); });
        // A request for the proxy script, which the library's newer time makes it write anew.
        const auto proxy = host::testing::RoundTrip(host.Port(), host::testing::Get(ProxyPath()));
        EXPECT_TRUE(proxy && proxy->status == 200) << (proxy ? proxy->body : "no reply");

        const auto until = Clock::now() + std::chrono::seconds(120);
        while (stored_ < kSuccessesBeforeACut && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(stored_.load(), kSuccessesBeforeACut) << "the host stored too few uploads to cut meaningfully";
        const auto delay = std::chrono::milliseconds(random_() % 400);
        const bool commit = random_() % 2 == 0; // as ext4 does every few seconds
        const auto commitAt = std::chrono::milliseconds(random_() % (delay.count() + 1));
        std::this_thread::sleep_for(commitAt);
        if (commit) {
            EXPECT_TRUE(disk.CommitJournal()) << disk.Log();
        }
        std::this_thread::sleep_for(delay - commitAt);
        std::size_t inFlight = 0;
        {
            std::lock_guard lock(mutex_);
            for (const Upload &upload : uploads_)
                inFlight += upload.outcome == Outcome::Unanswered ? 1 : 0;
        }
        ASSERT_TRUE(disk.CutPower()) << disk.Log();
        // The machine is off: the host goes with it.
        host.Signal(SIGKILL);
        host.WaitForExit();
        stop = true;
        for (std::thread &client : clients)
            client.join();
        std::size_t bigStored = 0, failed = 0;
        for (const Upload &upload : uploads_) {
            bigStored += upload.outcome == Outcome::Stored && upload.size == kBig ? 1 : 0;
            failed += upload.outcome == Outcome::Failed ? 1 : 0;
        }
        std::cout << "round " << round_ << ": cut " << delay.count() << " ms after " << kSuccessesBeforeACut
                  << " uploads were stored" << (commit ? ", journal committed " : "")
                  << (commit ? std::to_string(commitAt.count()) + " ms after them" : "") << "; " << stored_
                  << " stored (" << bigStored << " of 10 MiB), " << failed << " failed, " << inFlight << " in flight"
                  << std::endl;
    }

    static std::string ProxyPath() { return "/scripts/OstrelHelper.dll/js/serverfunctions.js"; }

    // What the disk must hold under file after a cut, given the uploads to it.
    void CheckFile(const std::string &file, const std::vector<const Upload *> &uploads) {
        const fs::path path = Mount() / "MobileLog" / file;
        const bool exists = fs::exists(path);
        const std::string bytes = exists ? ReadFile(path) : std::string();
        const std::optional<std::uint64_t> found = exists ? UploadIn(bytes) : std::nullopt;
        const auto before = known_.find(file);
        std::ostringstream why;
        why << "MobileLog/" << file << " holds " << (exists ? Describe(bytes) : "nothing") << "; before the round "
            << (before != known_.end() ? "upload " + std::to_string(before->second) : "nothing") << ", uploads:";
        for (const Upload *upload : uploads)
            why << " " << upload->id
                << (upload->outcome == Outcome::Stored   ? " (stored)"
                    : upload->outcome == Outcome::Failed ? " (failed: " + upload->reply + ")"
                                                         : " (unanswered)");
        why << " (seed " << seed_ << ")";

        if (exists && !found) {
            ADD_FAILURE() << why.str();
            return;
        }
        // From here on a file there is one upload whole.
        const std::uint64_t id = found.value_or(0);
        const auto holds = [&](const Upload *upload) { return exists && upload->id == id; };
        // Whole: the earlier file or one of the uploads attempted.
        const bool earlier = before != known_.end() ? exists && id == before->second : !exists;
        EXPECT_TRUE(earlier || std::any_of(uploads.begin(), uploads.end(), holds)) << why.str();
        // And nothing older than an upload answered as stored: only an upload
        // not answered before that one was sent may have replaced it.
        for (const Upload *stored : uploads) {
            if (stored->outcome != Outcome::Stored || holds(stored))
                continue;
            const bool later = std::any_of(uploads.begin(), uploads.end(), [&](const Upload *upload) {
                return holds(upload) && upload->answered > stored->sent;
            });
            EXPECT_TRUE(later) << "upload " << stored->id << " was answered as stored: " << why.str();
        }
        if (exists)
            known_[file] = id;
        else
            known_.erase(file);
    }

    // Everything the round's uploads may have left, as the new host sees it.
    void CheckAfterCut(std::uint16_t port) {
        // The start-up clean-up has run before the host listens.
        for (const auto &entry : fs::recursive_directory_iterator(Mount()))
            EXPECT_FALSE(platform::IsTemporaryName(entry.path().filename().string()))
                << entry.path() << " was left (seed " << seed_ << ")";
        std::map<std::string, std::vector<const Upload *>> byFile;
        for (const Upload &upload : uploads_)
            byFile[upload.file].push_back(&upload);
        for (const auto &[file, id] : std::map<std::string, std::uint64_t>(known_))
            byFile.try_emplace(file);
        for (const auto &[file, uploads] : byFile)
            CheckFile(file, uploads);

        // A proxy at least as new as the library is served as it is: whole.
        const fs::path proxy = Mount() / "js" / "serverfunctions.js";
        if (fs::exists(proxy) && fs::last_write_time(proxy) >= fs::last_write_time(Mount() / "OstrelHelper.dll")) {
            const std::string text = ReadFile(proxy);
            EXPECT_TRUE(text.find("var JSProxyClassList = {") != std::string::npos && text.ends_with("};\r\n"))
                << "js/serverfunctions.js holds " << text.size() << " bytes and would be served so (seed " << seed_
                << ")";
        }
        const auto served = host::testing::RoundTrip(port, host::testing::Get(ProxyPath()));
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200u);
        EXPECT_NE(served->body.find("var JSProxyClassList = {"), std::string::npos) << served->body.size();
        uploads_.clear();
    }

    TempFolder folder_;
    std::uint64_t seed_ = 0;
    int rounds_ = 0;
    int round_ = 0;
    std::mt19937_64 random_;
    std::mutex mutex_;
    std::vector<Upload> uploads_;                // this round's
    std::map<std::string, std::uint64_t> known_; // the upload each file holds
    std::atomic<int> stored_{0};
    std::atomic<int> bigInFlight_{0};
};

TEST_F(HostOnPowerCutDisk, WhatWasAnsweredAsStoredSurvivesTheCut) {
    for (round_ = 0; round_ <= rounds_; ++round_) {
        SCOPED_TRACE("round " + std::to_string(round_) + ", seed " + std::to_string(seed_));
        // A newer library makes the next request for the proxy write it anew.
        fs::last_write_time(Tree() / "OstrelHelper.dll", fs::file_time_type::clock::now());
        auto disk = MountDisk();
        ASSERT_TRUE(disk->Mounted());
        auto host = StartHost(Mount());
        ASSERT_TRUE(host->Started());
        if (round_ > 0)
            CheckAfterCut(host->Port());
        if (round_ == rounds_) {
            host->Signal(SIGTERM);
            EXPECT_EQ(host->WaitForExit(), 0) << host->Output();
            EXPECT_TRUE(disk->Unmount()) << disk->Log();
            break;
        }
        UploadAndCut(*disk, *host);
        ASSERT_TRUE(disk->Unmount()) << disk->Log();
        if (HasFailure())
            break;
    }
}

// A disk whose flushes fail: the upload is answered with the error and the
// earlier file stays. With --durable-uploads off the host tells the
// extension to ask for no flush, and the same upload is stored.
TEST(HostOnFailingDisk, AFailedFlushIsAnsweredAsAnErrorUnlessUploadsAreNotDurable) {
    std::string why;
    if (!PowerCutDisk::Available(why))
        GTEST_SKIP() << why;
    TempFolder folder;
    LayOutSite(folder.Path() / "disk" / "tree");
    folder.Write("disk/tree/MobileLog/s1/r.png", "earlier");
    PowerCutDisk disk(folder.Path() / "disk", folder.Path() / "mnt", "files");
    ASSERT_TRUE(disk.Mounted()) << disk.Log();
    const fs::path stored = folder.Path() / "mnt" / "MobileLog" / "s1" / "r.png";
    for (const bool durable : {true, false}) {
        SCOPED_TRACE(durable ? "durable" : "not durable");
        auto host = StartHost(disk.MountPoint(), {"--durable-uploads", durable ? "on" : "off"});
        ASSERT_TRUE(host->Started());
        const auto reply = host::testing::RoundTrip(host->Port(), UploadRequest("s1", "r.png", "new"));
        ASSERT_TRUE(reply);
        if (durable) {
            EXPECT_EQ(reply->status, 500u);
            EXPECT_EQ(reply->body, R"({"error":"Stream write error"})");
            EXPECT_EQ(ReadFile(stored), "earlier");
        } else {
            EXPECT_EQ(reply->body, kSuccess);
            EXPECT_EQ(ReadFile(stored), "new");
        }
        host->Signal(SIGTERM);
        EXPECT_EQ(host->WaitForExit(), 0) << host->Output();
    }
    EXPECT_TRUE(disk.Unmount()) << disk.Log();
}

} // namespace
} // namespace ostrel::testing
