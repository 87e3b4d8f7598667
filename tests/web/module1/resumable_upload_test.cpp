// TusUploadDispatcher1 in TWebModule1: resumable uploads into the session
// folders below MobileLog, by UploadImage's rules, and their expiry.

#include <app/resumable_upload_expiry.h>
#include <app/resumable_upload_settings.h>
#include <app/web_module_unit1.h>

#include <web/isapi_request.h>

#include "fake_ecb.h"
#include "temp_folder.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Base64;
using testing::FakeEcb;
namespace fs = std::filesystem;

// What one request gave back, copied out of its fake server. The reports in `uploads` are
// therefore those of this request alone and do not add up over a test.
struct Answer {
    int status;
    std::string body;
    std::string location;
    std::string offset;
    std::vector<std::string> uploads; // what the server was told of the upload
};

class ResumableUploadTest : public ::testing::Test {
protected:
    // Uploads are accepted only for a session that has a folder, so 42 gets one. PartialUploads is
    // left to the module, which lets a test check that a refused creation does not make it.
    ResumableUploadTest() {
        fs::create_directories(site.Path() / "MobileLog" / "42");
        module.SetExtensionFileName(site / "OstrelHelper.dll");
        module.DoCreate();
    }

    Answer Send(const std::string &method, const std::string &path, const std::map<std::string, std::string> &headers,
                const std::string &body = {}) {
        FakeEcb ecb;
        // The tus protocol asks for its version in requests like these, so the helper adds it to
        // all of them.
        ecb.Method(method).PathInfo(path).Header("Tus-Resumable", "1.0.0");
        for (const auto &[name, value] : headers)
            ecb.Header(name, value);
        // The content type is the one tus prescribes for PATCH, and it goes along only when there
        // are bytes to send.
        if (!body.empty())
            ecb.Body(body, 49152, "application/offset+octet-stream");
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        if (module.HandleRequest(request, response) && !response.Sent())
            response.SendResponse();
        return {ecb.Status(), ecb.Captured().body, ecb.HeaderValue("Location"), ecb.HeaderValue("Upload-Offset"),
                ecb.Captured().uploads};
    }
    // The metadata is a list of pairs divided by commas, each a key, a space and the value in
    // Base64. Session "42" gives "sessionid NDI=".
    Answer Create(const std::string &sessionId, const std::string &fileName, std::size_t length) {
        return Send("POST", "/uploads",
                    {{"Upload-Length", std::to_string(length)},
                     {"Upload-Metadata", "sessionid " + Base64(sessionId) + ",filename " + Base64(fileName)}});
    }
    Answer Patch(const std::string &location, std::size_t offset, const std::string &bytes) {
        // The location begins with the extension's own path, while the path info is what follows
        // it, so "/scripts/OstrelHelper.dll/uploads/..." is cut to "/uploads/...". An empty
        // location, as after a refused creation, makes substr throw.
        return Send("PATCH", location.substr(location.find("/uploads/")), {{"Upload-Offset", std::to_string(offset)}},
                    bytes);
    }
    // Call this only after a creation has succeeded, because listing a folder that does not exist
    // throws. The lock file is left out since it belongs to no single upload.
    std::vector<std::string> PartialFiles() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(site.Path() / "PartialUploads"))
            if (entry.is_regular_file() && entry.path().filename() != "creation.lock")
                names.push_back(entry.path().filename().string());
        return names;
    }

    testing::TempFolder site;
    TWebModule1 module;
};

TEST_F(ResumableUploadTest, AnImageInPiecesLandsInItsSessionFolder) {
    const std::string image = testing::RandomBytes(3000, 5);
    // The name carries a client's path with both kinds of separator; only "picture.png" may be
    // left of it in the session folder.
    const Answer created = Create("42", "C:\\phone/picture.png", image.size());
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_TRUE(created.location.starts_with("/scripts/OstrelHelper.dll/uploads/")) << created.location;
    EXPECT_EQ(Patch(created.location, 0, image.substr(0, 1000)).offset, "1000");

    // The bytes so far are where the file dispatcher never serves them.
    ASSERT_EQ(PartialFiles().size(), 2u);
    // Two files stand for the one unfinished upload. Asked for by name, both must end at the
    // redirect with an empty body.
    for (const std::string &name : PartialFiles()) {
        FakeEcb ecb;
        ecb.PathInfo("/PartialUploads/" + name);
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        module.HandleRequest(request, response);
        EXPECT_EQ(ecb.Status(), 302) << name;
        EXPECT_EQ(ecb.Captured().body, "") << name;
    }
    // The image must not show up under its final name while bytes are still missing.
    EXPECT_FALSE(fs::exists(site.Path() / "MobileLog" / "42" / "picture.png"));

    // Goes on at offset 1000 with the other 2000 bytes. That reaches the announced 3000, so this
    // piece also stores the image and clears both partial files.
    const Answer last = Patch(created.location, 1000, image.substr(1000));
    EXPECT_EQ(last.status, 204) << last.body;
    EXPECT_EQ(last.offset, "3000");
    EXPECT_EQ(testing::ReadFile(site.Path() / "MobileLog" / "42" / "picture.png"), image);
    EXPECT_TRUE(PartialFiles().empty());
}

TEST_F(ResumableUploadTest, ASessionWithoutAFolderIsRefusedAtCreation) {
    const Answer refused = Create("43", "p.png", 10);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"Invalid sessionid." + (site.Path() / "MobileLog" / "43").string() + "\"}");
    // MobileLog/.. does exist, as it is the site folder itself, so looking for a folder is not
    // enough to accept a session.
    EXPECT_EQ(Create("..", "p.png", 10).status, 403);
    // Nothing is left of this name after its last separator, which is a malformed request (400)
    // and not a refused session (403).
    EXPECT_EQ(Create("42", "dir/", 10).status, 400);
    // This request lacks the session and the next one the file name; both are needed.
    EXPECT_EQ(Send("POST", "/uploads", {{"Upload-Length", "1"}, {"Upload-Metadata", "filename cC5wbmc="}}).status, 400);
    EXPECT_EQ(Send("POST", "/uploads", {{"Upload-Length", "1"}, {"Upload-Metadata", "sessionid NDI="}}).status, 400);
    EXPECT_FALSE(fs::exists(site.Path() / "PartialUploads")); // nothing was made
}

TEST_F(ResumableUploadTest, ASessionFolderGoneBeforeTheLastByteEndsTheUpload) {
    const Answer created = Create("42", "p.png", 4);
    Patch(created.location, 0, "ab");
    // The folder was there at creation, so the refusal below shows that it is looked up again when
    // the upload is about to be stored.
    fs::remove_all(site.Path() / "MobileLog" / "42");
    const Answer last = Patch(created.location, 2, "cd");
    EXPECT_EQ(last.status, 403);
    EXPECT_TRUE(last.body.starts_with("{\"error\":\"Invalid sessionid.")) << last.body;
    // The bytes already received are dropped together with the upload.
    EXPECT_TRUE(PartialFiles().empty());
}

// The server hears of an upload once: when it is stored or ends unstored,
// at its creation or at its last piece; never of the pieces between.
TEST_F(ResumableUploadTest, TheServerIsToldOfEachUploadThatEndsStoredOrNot) {
    // The report is "failed: " followed by the same message the client gets in its error body.
    const std::string missing = "failed: Invalid sessionid." + (site.Path() / "MobileLog" / "43").string();
    EXPECT_EQ(Create("43", "p.png", 10).uploads, std::vector<std::string>{missing});

    const Answer created = Create("42", "p.png", 4);
    EXPECT_EQ(created.uploads, std::vector<std::string>{});
    EXPECT_EQ(Patch(created.location, 0, "ab").uploads, std::vector<std::string>{});
    EXPECT_EQ(Patch(created.location, 2, "cd").uploads, std::vector<std::string>{"stored"});

    const Answer gone = Create("42", "q.png", 4);
    fs::remove_all(site.Path() / "MobileLog" / "42");
    // All four bytes come in one piece, so the first piece is also the last and the report comes
    // with it.
    EXPECT_EQ(Patch(gone.location, 0, "abcd").uploads,
              std::vector<std::string>{"failed: Invalid sessionid." + (site.Path() / "MobileLog" / "42").string()});
}

TEST_F(ResumableUploadTest, SessionsAreBoundedByTheirFolder) {
    fs::create_directories(site.Path() / "MobileLog" / "7");
    const TResumableUploadSettings settings;
    // Fills the session up to the default limit with uploads that are never finished. Unfinished
    // ones are what counts, so no bytes need to be sent.
    for (std::uint64_t i = 0; i < settings.MaxUploadsPerSession; ++i)
        ASSERT_EQ(Create("42", "p" + std::to_string(i) + ".png", 10).status, 201);
    EXPECT_EQ(Create("42", "more.png", 10).status, 429);
    // Another session still gets in, which shows that the refusal above came from the limit per
    // session and not from the one for all uploads.
    EXPECT_EQ(Create("7", "other.png", 10).status, 201);
}

TEST(ResumableUploadSettings, TheHostMayChangeEachDefault) {
    const std::map<std::string, std::string, std::less<>> given = {
        {"tus-max-size", "1048576"}, {"tus-max-uploads", "5"}, {"tus-max-uploads-per-session", "2"},
        {"tus-max-bytes", "99"},     {"tus-expires", "60"},
    };
    // Turns a map into the lookup function that From expects. The function keeps a reference, so
    // the map must outlive it. The maps use std::less<> so that find takes a string_view directly.
    const auto get = [&](const std::map<std::string, std::string, std::less<>> &values) {
        return [&values](std::string_view name) -> std::optional<std::string> {
            const auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    };
    // A setting missing from Names() would never be asked of the host, however well From could
    // read it.
    for (const auto &[name, value] : given)
        EXPECT_NE(std::find(TResumableUploadSettings::Names().begin(), TResumableUploadSettings::Names().end(), name),
                  TResumableUploadSettings::Names().end())
            << name << " is not asked of the host";
    const TResumableUploadSettings set = TResumableUploadSettings::From(get(given));
    EXPECT_EQ(set.MaxSize, 1048576u);
    EXPECT_EQ(set.MaxUploads, 5u);
    EXPECT_EQ(set.MaxUploadsPerSession, 2u);
    EXPECT_EQ(set.MaxBytes, 99u);
    // The value is a plain number of seconds.
    EXPECT_EQ(set.ExpiresAfter, 60s);

    const TResumableUploadSettings defaults;
    EXPECT_EQ(defaults.MaxSize, 22'500'000u);
    EXPECT_EQ(defaults.ExpiresAfter, 24h);
    // A unit after the number, a zero and a negative number are all refused, and the setting keeps
    // its default instead of failing or being cut to "1".
    const std::map<std::string, std::string, std::less<>> broken = {
        {"tus-max-size", "1MB"}, {"tus-max-uploads", "0"}, {"tus-expires", "-5"}};
    const TResumableUploadSettings kept = TResumableUploadSettings::From(get(broken));
    EXPECT_EQ(kept.MaxSize, defaults.MaxSize);
    EXPECT_EQ(kept.MaxUploads, defaults.MaxUploads);
    EXPECT_EQ(kept.ExpiresAfter, defaults.ExpiresAfter);
}

TEST(ResumableUploadExpiry, TheSchedulerSweepsTheStoreAgainAndAgain) {
    testing::TempFolder root;
    const tus::TTusUploadStore store(root / "PartialUploads", platform::TDurability::Unflushed);
    const tus::TTusTime now = std::chrono::system_clock::now();
    const tus::TTusStoreLimits limits{10, 10, 1000};
    // One upload has already expired when the test begins, and the other has an hour left.
    const std::string expired = store.Create(5, "", "42", now - 1s, limits).Id;
    const std::string later = store.Create(5, "", "42", now + 1h, limits).Id;

    // The scheduler's own clock, moved by hand so that ten minutes pass without waiting. It is
    // atomic because the scheduler may read it from another thread.
    std::atomic<std::int64_t> ms{0};
    rest::TDBXScheduler scheduler(
        [&] { return rest::TDBXScheduler::TTimePoint(std::chrono::milliseconds(ms.load())); });
    std::atomic<std::int64_t> hoursLater{0}; // the wall clock the sweeps read
    // Two clocks are at work: the scheduler's decides when a sweep runs, this one decides what has
    // expired by then.
    ScheduleResumableUploadExpiry(scheduler, store, 10min, [&] { return now + std::chrono::hours(hoursLater.load()); });
    EXPECT_EQ(scheduler.PendingCount(), 1u);
    const auto sweepUntil = [&](const std::function<bool()> &done) {
        // Moves the clock by exactly one interval and tells the scheduler, which could not notice
        // such a jump by itself. The sweep runs apart from this thread, so its result is polled
        // for at most 2000 x 5 ms, or ten seconds.
        ms += std::chrono::milliseconds(10min).count();
        scheduler.ClockChanged();
        for (int i = 0; i < 2000 && !done(); ++i)
            std::this_thread::sleep_for(5ms);
        return done();
    };
    ASSERT_TRUE(sweepUntil([&] { return !store.Find(expired); }));
    // The wall clock still stands at the start of the test, so this upload has its full hour left
    // and must survive the first sweep.
    EXPECT_TRUE(store.Find(later));
    // Two hours on, the expiry time of one hour has passed.
    hoursLater = 2;
    ASSERT_TRUE(sweepUntil([&] { return !store.Find(later); })); // the first sweep scheduled this one
    // Again exactly one sweep is waiting: a finished one schedules its successor, and they do not
    // pile up.
    EXPECT_EQ(scheduler.PendingCount(), 1u);
}

} // namespace
} // namespace ostrel::app
