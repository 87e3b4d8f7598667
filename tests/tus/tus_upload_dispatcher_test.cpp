/*
 * Drives the upload dispatcher through a real web module, with a fake extension control block in
 * place of the server. The fixture wires the application's events and a settable clock, and Send
 * turns a Request into a call and the captured reply into an Answer. Create, Patch and Offset
 * build on Send, so a test reads as a client's conversation. Uploads live in a temporary folder
 * and survive from one Send to the next, which makes the order of the calls in a test matter. Some
 * tests also open the store behind the dispatcher to hold a lock or read the bytes.
 */
#include <tus/tus_upload_dispatcher.h>

#include <platform/ascii_case.h>
#include <platform/code_page.h>
#include <platform/errors.h>
#include <web/isapi_request.h>
#include <web/web_module.h>

#include "fake_ecb.h"
#include "temp_folder.h"
#include "upload_bytes.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace ostrel::tus {
namespace {

using namespace std::chrono_literals;
using testing::FakeEcb;

// This is 15 January 2027, 08:00:00 GMT. The literal expiry date expected below is derived from
// it, so the two must change together.
const TTusTime kStart = TTusTime(std::chrono::seconds(1'800'000'000));

struct Answer {
    int status = 0;
    std::string statusText;
    std::string body;
    std::map<std::string, std::string> headers; // by lower-case name
    // An absent header reads as an empty string, so a comparison with "" cannot tell an absent
    // header from an empty one.
    std::string Header(const std::string &name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// The arguments run in the order in which tests brace them, with the rarely changed switches last.
// cutShort is not among them and is set on a named request.
struct Request {
    Request(std::string method, std::string path, std::map<std::string, std::string> headers = {},
            std::string body = {}, bool tusResumable = true, bool lend = false)
        : method(std::move(method)), path(std::move(path)), headers(std::move(headers)), body(std::move(body)),
          tusResumable(tusResumable), lend(lend) {}
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    bool tusResumable;
    bool lend;
    bool cutShort = false; // the body is what arrived before its client went
};

std::string Base64Digest(const EVP_MD *type, const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // EVP_Digest sets size to the digest's real length, and just that many bytes of the buffer are
    // encoded: 20 for SHA-1, 16 for MD5.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, type, nullptr);
    return testing::Base64(std::string(reinterpret_cast<char *>(digest), size));
}

// A plain web module with the dispatcher as its one dispatch component; the
// application's events record what they are given.
class TusDispatcherTest : public ::testing::Test {
protected:
    TusDispatcherTest() {
        // Partial uploads are later looked for in PartialUploads beside this name, so they stay
        // inside the temporary folder. The library itself is never created.
        module.SetExtensionFileName(root / "ext.dll");
        dispatcher.MaxSize = 1000;
        // In order: unfinished uploads in all, unfinished uploads per group, and the bytes that
        // they may claim together.
        dispatcher.Limits = {10, 3, 5000};
        dispatcher.Durability = platform::TDurability::Unflushed;
        // The lambda reads now at each call, so a test passes hours by adding to now instead of
        // waiting.
        dispatcher.Clock = [this] { return now; };
        dispatcher.OnCreateUpload = [this](TTusUploadDispatcher &, const TTusMetadata &metadata, std::uint64_t,
                                           TTusDecision &decision) {
            // The presence of the key decides, not its value: "refuse " with an empty value is
            // enough.
            if (metadata.Value("refuse"))
                decision.Refuse(403, u"Refused by the application.");
            decision.Group = std::string(metadata.Value("group").value_or(""));
        };
        dispatcher.OnUploadFinished = [this](TTusUploadDispatcher &, const TTusMetadata &metadata,
                                             const std::string &dataPath, TTusDecision &decision) {
            // A throw stands for a store that failed and may be tried again; the refusal below is
            // the application's final word. The dispatcher treats the two differently.
            if (failStore)
                throw platform::EFCreateError(u"Cannot create file \"x\". Busy");
            if (metadata.Value("gone"))
                decision.Refuse(403, u"The session has gone.");
            else
                stored.push_back(testing::ReadFile(dataPath));
        };
        module.AddDispatcher(dispatcher);
    }

    // Runs one request through the module from start to end. The block, request and response are
    // new for each call, so what carries over between calls is the module, the dispatcher and the
    // files on disk.
    Answer Send(const Request &r) {
        FakeEcb ecb;
        ecb.Method(r.method).PathInfo(r.path);
        if (r.tusResumable)
            ecb.Header("Tus-Resumable", "1.0.0");
        for (const auto &[name, value] : r.headers)
            ecb.Header(name, value);
        // A Content-Type alone also gives the request a body, though an empty one, so that a PATCH
        // of no bytes still arrives with its type.
        if (!r.body.empty() || r.headers.contains("Content-Type")) {
            const auto type = r.headers.find("Content-Type");
            ecb.Body(r.body, 3, type == r.headers.end() ? "" : type->second);
            if (r.lend)
                ecb.LendsBody();
        }
        if (r.cutShort)
            ecb.CutShort();
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        // Kept in the fixture because a path that the module does not take has no answer of its
        // own to examine.
        handled = module.HandleRequest(request, response);
        if (handled && !response.Sent())
            response.SendResponse();
        Answer answer;
        const FakeEcb::Reply reply = ecb.Captured();
        answer.status = ecb.Status();
        answer.statusText = reply.statusText;
        answer.body = reply.body;
        // A view into reply, which therefore has to stay alive as a named local until the loop
        // ends.
        std::string_view lines = reply.headers;
        while (!lines.empty()) {
            const auto end = lines.find("\r\n");
            const std::string_view line = lines.substr(0, end);
            // A line without ": " is skipped. If a name comes twice, the later value replaces the
            // earlier one.
            if (const auto colon = line.find(": "); colon != std::string_view::npos)
                answer.headers[platform::AsciiLowerCase(line.substr(0, colon))] = std::string(line.substr(colon + 2));
            // Steps over the line and its two-character ending: for "A: b\r\nC: d" the first pass
            // removes six characters. With no ending left it removes the rest, which ends the
            // loop.
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        }
        return answer;
    }

    // A new upload's path, from the Location of its creation.
    std::string Create(std::uint64_t length, const std::string &metadata = "group Zw==") {
        const Answer created =
            Send({"POST", "/uploads", {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", metadata}}});
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this
        // method returns a string. A creation that failed without a Location then makes the substr
        // below throw.
        EXPECT_EQ(created.status, 201) << created.body;
        const std::string location = created.Header("location");
        const std::string script = "/scripts/OstrelHelper.dll";
        EXPECT_TRUE(location.starts_with(script + "/uploads/")) << location;
        // The Location includes the script's name, while Send wants the path after it:
        // "/scripts/OstrelHelper.dll/uploads/<id>" becomes "/uploads/<id>".
        return location.substr(script.size());
    }
    Answer Patch(const std::string &path, std::uint64_t offset, const std::string &body,
                 std::map<std::string, std::string> extra = {}) {
        // The offset argument replaces an Upload-Offset in extra, whereas emplace on the next line
        // leaves a Content-Type given in extra as it is.
        extra["Upload-Offset"] = std::to_string(offset);
        extra.emplace("Content-Type", "application/offset+octet-stream");
        return Send({"PATCH", path, extra, body});
    }
    std::string Offset(const std::string &path) { return Send({"HEAD", path}).Header("upload-offset"); }

    // Declared first and so destroyed last: the folder is removed after the module and the
    // dispatcher that work in it.
    testing::TempFolder root;
    web::TWebModule module;
    TTusUploadDispatcher dispatcher;
    TTusTime now = kStart;
    bool handled = false;
    bool failStore = false;
    std::vector<std::string> stored;
};

TEST_F(TusDispatcherTest, OptionsTellTheProtocolAndItsLimits) {
    // Sent without Tus-Resumable, which OPTIONS does not need, as a client asks this before it
    // knows the version.
    const Answer answer = Send({"OPTIONS", "/uploads", {}, {}, false});
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.Header("tus-resumable"), "1.0.0");
    EXPECT_EQ(answer.Header("tus-version"), "1.0.0");
    EXPECT_EQ(answer.Header("tus-extension"), "creation,creation-with-upload,termination,expiration,checksum");
    EXPECT_EQ(answer.Header("tus-max-size"), "1000");
    EXPECT_EQ(answer.Header("tus-checksum-algorithm"), "sha1,sha256,md5");
    EXPECT_EQ(answer.Header("content-length"), ""); // a 204 says nothing of a body
    // An upload too large is told the limit as well.
    EXPECT_EQ(Send({"POST", "/uploads", {{"Upload-Length", "1001"}}}).Header("tus-max-size"), "1000");
}

TEST_F(TusDispatcherTest, AnUploadInPiecesThenItsRecord) {
    const std::string path = Create(6);
    EXPECT_EQ(Offset(path), "0");
    const Answer first = Patch(path, 0, "abcd");
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(first.Header("upload-offset"), "4");
    EXPECT_EQ(first.Header("tus-resumable"), "1.0.0");
    EXPECT_EQ(first.Header("upload-expires"), "Sat, 16 Jan 2027 08:00:00 GMT"); // 24 h from now
    EXPECT_TRUE(stored.empty());

    const Answer head = Send({"HEAD", path});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("upload-offset"), "4");
    EXPECT_EQ(head.Header("upload-length"), "6");
    EXPECT_EQ(head.Header("upload-metadata"), "group Zw==");
    EXPECT_EQ(head.Header("cache-control"), "no-store");

    // The checksum covers the body of this one PATCH, "ef", and not the whole upload "abcdef".
    const Answer last = Patch(path, 4, "ef", {{"Upload-Checksum", "sha1 " + Base64Digest(EVP_sha1(), "ef")}});
    EXPECT_EQ(last.status, 204);
    EXPECT_EQ(last.Header("upload-offset"), "6");
    EXPECT_EQ(stored, std::vector<std::string>{"abcdef"});
    // Finished: a client that resumes is told so, and may send nothing more.
    const Answer after = Send({"HEAD", path});
    EXPECT_EQ(after.Header("upload-offset"), "6");
    EXPECT_EQ(after.Header("upload-expires"), "");
    // Nothing sent at the final offset is accepted, so a client that missed the last answer can
    // repeat itself harmlessly. The older offset 4 is a conflict, and neither request runs the
    // finish event again.
    EXPECT_EQ(Patch(path, 6, "").status, 204);
    EXPECT_EQ(Patch(path, 4, "ef").status, 409);
    EXPECT_EQ(stored.size(), 1u);
}

TEST_F(TusDispatcherTest, CreationWithUploadTakesTheWholeImage) {
    // Random bytes include zeros and values above 127, so handling the body as text would show.
    // 700 stays under the MaxSize of 1000.
    const std::string image = testing::RandomBytes(700, 3);
    for (const bool lend : {false, true}) {
        // Both passes use the same fixture, so the first image has to be cleared before the second
        // is compared. The result must not depend on how the server hands over the body.
        stored.clear();
        const Answer answer = Send({"POST",
                                    "/uploads/",
                                    {{"Upload-Length", "700"},
                                     {"Upload-Metadata", "group Zw=="},
                                     {"Content-Type", "application/offset+octet-stream"},
                                     {"Upload-Checksum", "sha256 " + Base64Digest(EVP_sha256(), image)}},
                                    image,
                                    true,
                                    lend});
        EXPECT_EQ(answer.status, 201) << answer.body;
        EXPECT_EQ(answer.Header("upload-offset"), "700");
        EXPECT_EQ(stored, std::vector<std::string>{image});
    }
}

TEST_F(TusDispatcherTest, PartOfTheImageAtCreationAndAnEmptyUpload) {
    // No Upload-Metadata is sent: it is optional, and the upload's group is then the empty string.
    const Answer part = Send(
        {"POST", "/uploads", {{"Upload-Length", "5"}, {"Content-Type", "application/offset+octet-stream"}}, "abc"});
    EXPECT_EQ(part.status, 201);
    EXPECT_EQ(part.Header("upload-offset"), "3");
    EXPECT_NE(part.Header("upload-expires"), "");
    const Answer empty = Send({"POST", "/uploads", {{"Upload-Length", "0"}}});
    EXPECT_EQ(empty.status, 201);
    // A length of zero is complete at creation, so the finish event runs at once with an empty
    // file. The three bytes of the unfinished upload above are not in the list.
    EXPECT_EQ(stored, std::vector<std::string>{""});
}

TEST_F(TusDispatcherTest, RequestsThatBreakTheProtocol) {
    const std::string path = Create(10);
    // Puts the upload at offset 2 of 10, so that the cases can miss it on both sides, with 0 and
    // with 3, and overrun it: 2 + 9 bytes would reach 11.
    Patch(path, 0, "ab");
    const std::string octets = "application/offset+octet-stream";
    // Each request is meant to break one rule and be otherwise acceptable, so its status names
    // that rule. "sha1 AAAA" is valid Base64 but decodes to 3 bytes instead of 20, and a length of
    // 1001 is one over MaxSize. The ids of 32 hex digits are well formed but unknown; "not-an-id"
    // and ".." are not ids, and all of them get 404.
    struct Case {
        Request request;
        int status;
    } cases[] = {
        {{"PATCH", path, {{"Upload-Offset", "2"}, {"Content-Type", octets}}, "c", false}, 412},
        {{"PATCH", path, {{"Upload-Offset", "2"}, {"Content-Type", "application/octet-stream"}}, "c"}, 415},
        {{"PATCH", path, {{"Content-Type", octets}}, "c"}, 400},
        {{"PATCH", path, {{"Upload-Offset", "-1"}, {"Content-Type", octets}}, "c"}, 400},
        {{"PATCH", path, {{"Upload-Offset", "0"}, {"Content-Type", octets}}, "c"}, 409},
        {{"PATCH", path, {{"Upload-Offset", "3"}, {"Content-Type", octets}}, "c"}, 409},
        {{"PATCH", path, {{"Upload-Offset", "2"}, {"Content-Type", octets}}, "123456789"}, 413},
        {{"PATCH",
          path,
          {{"Upload-Offset", "2"}, {"Content-Type", octets}, {"Upload-Checksum", "crc32 AAAAAA=="}},
          "c"},
         400},
        {{"PATCH", path, {{"Upload-Offset", "2"}, {"Content-Type", octets}, {"Upload-Checksum", "sha1 AAAA"}}, "c"},
         400},
        {{"PATCH", path, {{"Upload-Offset", "2"}, {"Content-Type", octets}, {"Upload-Checksum", "sha1"}}, "c"}, 400},
        {{"POST", "/uploads", {}}, 400},
        {{"POST", "/uploads", {{"Upload-Defer-Length", "1"}}}, 400},
        {{"POST", "/uploads", {{"Upload-Length", "1001"}}}, 413},
        {{"POST", "/uploads", {{"Upload-Length", "1"}, {"Upload-Metadata", "a b c"}}}, 400},
        {{"POST", "/uploads", {{"Upload-Length", "1"}, {"Content-Type", "image/png"}}, "x"}, 415},
        {{"POST", "/uploads", {{"Upload-Length", "1"}, {"Content-Type", octets}}, "xy"}, 413},
        {{"GET", path}, 405},
        {{"PUT", "/uploads"}, 405},
        {{"HEAD", "/uploads/0123456789abcdef0123456789abcdef"}, 404},
        {{"PATCH", "/uploads/0123456789abcdef0123456789abcdef", {{"Upload-Offset", "0"}, {"Content-Type", octets}}},
         404},
        {{"DELETE", "/uploads/not-an-id"}, 404},
        {{"HEAD", "/uploads/.."}, 404},
    };
    // The requests run against the same upload in turn, so one that was wrongly accepted would
    // also upset the offset check after the loop.
    for (const Case &c : cases) {
        const Answer answer = Send(c.request);
        EXPECT_EQ(answer.status, c.status) << c.request.method << " " << c.request.body << " " << answer.body;
        EXPECT_EQ(answer.Header("tus-resumable"), "1.0.0");
    }
    // None of them moved the upload.
    EXPECT_EQ(Offset(path), "2");
    // A request without Tus-Resumable gets 412, and the answer names the version that the server
    // speaks.
    EXPECT_EQ(
        Send({"PATCH", path, {{"Upload-Offset", "2"}, {"Content-Type", octets}}, "c", false}).Header("tus-version"),
        "1.0.0");
    EXPECT_EQ(Patch(path, 0, "c").Header("upload-offset"), "2"); // a 409 tells where the upload is
}

TEST_F(TusDispatcherTest, AChecksumMismatchKeepsNothingOfTheBody) {
    const std::string path = Create(4);
    // The digest is of "xy" while the body is "ab", so the bytes arrive whole but fail the
    // comparison.
    const Answer answer = Patch(path, 0, "ab", {{"Upload-Checksum", "sha1 " + Base64Digest(EVP_sha1(), "xy")}});
    EXPECT_EQ(answer.status, 460);
    EXPECT_EQ(answer.statusText, "460 Checksum Mismatch");
    EXPECT_EQ(Offset(path), "0");
    // The refused piece can be sent again at the same offset, here with another algorithm.
    EXPECT_EQ(Patch(path, 0, "ab", {{"Upload-Checksum", "md5 " + Base64Digest(EVP_md5(), "ab")}}).status, 204);
    EXPECT_EQ(Offset(path), "2");
    // At creation, the upload is not made at all.
    const Answer created = Send({"POST",
                                 "/uploads",
                                 {{"Upload-Length", "4"},
                                  {"Content-Type", "application/offset+octet-stream"},
                                  {"Upload-Checksum", "sha1 " + Base64Digest(EVP_sha1(), "xy")}},
                                 "ab"});
    EXPECT_EQ(created.status, 460);
    EXPECT_EQ(created.Header("location"), "");
}

TEST_F(TusDispatcherTest, WhatArrivedOfAPatchWhoseClientWentCounts) {
    // The dispatcher has to declare that it takes such bodies; the rest of the test relies on it.
    EXPECT_TRUE(dispatcher.TakesCutShortBodies());
    const std::string path = Create(10);
    Request cut("PATCH", path, {{"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}}, "abcd");
    cut.cutShort = true;
    // With no checksum to satisfy, the four bytes that arrived are committed, and the client can
    // resume from there instead of from the start.
    EXPECT_EQ(Send(cut).status, 204);
    EXPECT_EQ(Offset(path), "4");
    // A checksum is of the whole body: a part of one cannot be checked, and is not kept.
    Request checked("PATCH", path,
                    {{"Upload-Offset", "4"},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Upload-Checksum", "sha1 " + Base64Digest(EVP_sha1(), "efgh")}},
                    "ef");
    checked.cutShort = true;
    EXPECT_EQ(Send(checked).status, 460);
    EXPECT_EQ(Offset(path), "4");
    // Six bytes from offset 4 complete the ten. Had the "ef" of the refused piece been counted,
    // this offset would be a conflict.
    EXPECT_EQ(Patch(path, 4, "efghij").status, 204);
    EXPECT_EQ(stored, std::vector<std::string>{"abcdefghij"});
    // A creation whose client went makes nothing: no one would learn its address.
    Request created("POST", "/uploads", {{"Upload-Length", "4"}, {"Content-Type", "application/offset+octet-stream"}},
                    "ab");
    created.cutShort = true;
    EXPECT_EQ(Send(created).status, 400);
    // The first upload is finished and has no data file any more, so a .part found here could come
    // just from the refused creation.
    for (const auto &entry : std::filesystem::directory_iterator(root / "PartialUploads"))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

TEST_F(TusDispatcherTest, ASecondWriterIsRefusedWithoutHarmToTheFirst) {
    const std::string path = Create(4);
    const std::string id = path.substr(path.rfind('/') + 1);
    {
        // Opens the store in the folder that the dispatcher uses and takes the upload's lock, as
        // another request in progress would. The lock is held until first leaves this block.
        TTusUploadStore::TLocked first = dispatcher.StoreIn(root.Path().string()).Lock(id);
        ASSERT_TRUE(first.Writer);
        first.Writer->Write("ab", 2);
        // A locked upload is answered with 423 at once, without waiting. Neither the PATCH nor the
        // DELETE may disturb the bytes that first is still writing.
        EXPECT_EQ(Patch(path, 0, "xy").status, 423);
        EXPECT_EQ(Send({"DELETE", path}).status, 423);
        first.Writer->Write("cd", 2);
        first.Writer->Commit(now + 1h);
    }
    // All four bytes are committed, but through the store, so the dispatcher has not finished the
    // upload and its data file is still there.
    EXPECT_EQ(Offset(path), "4");
    // The temporary lock lasts until the end of the full expression, so the file is read while it
    // is held.
    EXPECT_EQ(testing::ReadFile(dispatcher.StoreIn(root.Path().string()).Lock(id).Writer->DataPath()), "abcd");
}

TEST_F(TusDispatcherTest, ExpiredUploadsAreGoneAndWritingMovesTheExpiry) {
    const std::string path = Create(4);
    now += 20h;
    EXPECT_EQ(Patch(path, 0, "a").status, 204); // expires 24 h from here
    now += 20h;
    // 40 hours after creation: past the first expiry at 24 hours, but within the one that the
    // PATCH at 20 hours moved to 44.
    EXPECT_EQ(Send({"HEAD", path}).status, 200);
    now += 5h;
    // At 45 hours the upload has expired. The answer is 410 and not 404, which tells the client
    // that the upload did exist.
    EXPECT_EQ(Send({"HEAD", path}).status, 410);
    EXPECT_EQ(Patch(path, 1, "b").status, 410);
}

TEST_F(TusDispatcherTest, TerminationRemovesTheUploadOrItsRecord) {
    const std::string path = Create(4);
    Patch(path, 0, "ab");
    EXPECT_EQ(Send({"DELETE", path}).status, 204);
    EXPECT_EQ(Send({"HEAD", path}).status, 404);
    EXPECT_EQ(Patch(path, 2, "cd").status, 404);
    EXPECT_EQ(Send({"DELETE", path}).status, 404);
    // An upload of no bytes is finished at creation, so this DELETE has a record to remove and no
    // data.
    const std::string finished = Create(0);
    EXPECT_EQ(Send({"DELETE", finished}).status, 204);
    EXPECT_EQ(Send({"HEAD", finished}).status, 404);
}

TEST_F(TusDispatcherTest, MethodOverrideForClientsThatOnlyPost) {
    const std::string path = Create(2);
    const Answer patched = Send({"POST",
                                 path,
                                 {{"X-HTTP-Method-Override", "PATCH"},
                                  {"Upload-Offset", "0"},
                                  {"Content-Type", "application/offset+octet-stream"}},
                                 "ab"});
    EXPECT_EQ(patched.status, 204);
    EXPECT_EQ(stored, std::vector<std::string>{"ab"});
    // The PATCH above finished the upload, so the overridden DELETE removes its record.
    EXPECT_EQ(Send({"POST", path, {{"X-HTTP-Method-Override", "DELETE"}}}).status, 204);
    // Only a POST is overridden.
    EXPECT_EQ(Send({"GET", path, {{"X-HTTP-Method-Override", "DELETE"}}}).status, 405);
}

TEST_F(TusDispatcherTest, TheApplicationDecidesAndItsBoundsHold) {
    const Answer refused = Send({"POST", "/uploads", {{"Upload-Length", "1"}, {"Upload-Metadata", "refuse "}}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Refused by the application.");
    // Unlike Create, this returns the answer unchecked, since several of the creations below are
    // meant to be refused.
    const auto create = [this](std::uint64_t length, const std::string &group) {
        return Send(
            {"POST",
             "/uploads",
             {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", "group " + testing::Base64(group)}}});
    };
    // Three per group, ten in all, 5000 bytes together.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(create(1000, "a").status, 201);
    // Group "a" holds three uploads, so the fourth is refused for its group, although 2000 bytes
    // are still free.
    EXPECT_EQ(create(1, "a").status, 429);
    EXPECT_EQ(create(1000, "b").status, 201);
    EXPECT_EQ(create(1000, "c").status, 201);
    // Five uploads of 1000 bytes claim the full 5000, so a single byte more has no room, though
    // the count is just five of ten.
    EXPECT_EQ(create(1, "d").status, 507);
    EXPECT_EQ(create(0, "d").status, 201); // finished at once, it takes no room
}

TEST_F(TusDispatcherTest, PastTheNumberOfUploadsClientsAreToldToComeBack) {
    for (int i = 0; i < 10; ++i)
        Create(1, "group " + testing::Base64(std::to_string(i)));
    const Answer full = Send({"POST", "/uploads", {{"Upload-Length", "1"}, {"Upload-Metadata", "group Zg=="}}});
    EXPECT_EQ(full.status, 503);
    // A full server is a passing state, so the answer says when to try again, in seconds.
    EXPECT_EQ(full.Header("retry-after"), "60");
}

TEST_F(TusDispatcherTest, AStoreThatFailsLeavesTheLastPieceToBeSentAgain) {
    const std::string path = Create(4);
    Patch(path, 0, "ab");
    failStore = true;
    // This piece completes the upload and so runs the finish event, which now throws.
    const Answer failed = Patch(path, 2, "cd");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Cannot create file \"x\". Busy");
    // The last piece is not counted when storing fails. Were the offset 4, the client would
    // believe that it was done and never send the piece again.
    EXPECT_EQ(Offset(path), "2");
    // Whole at creation, the upload is not kept: its client was told of none.
    const Answer created =
        Send({"POST", "/uploads", {{"Upload-Length", "2"}, {"Content-Type", "application/offset+octet-stream"}}, "ab"});
    EXPECT_EQ(created.status, 500);
    EXPECT_EQ(created.Header("location"), "");
    failStore = false;
    // The same piece at the same offset now completes the upload, and the event receives the whole
    // of it, not just "cd".
    EXPECT_EQ(Patch(path, 2, "cd").status, 204);
    EXPECT_EQ(stored, std::vector<std::string>{"abcd"});
    for (const auto &entry : std::filesystem::directory_iterator(root / "PartialUploads"))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

TEST_F(TusDispatcherTest, AnUploadTheApplicationWillNotStoreEnds) {
    const std::string path = Create(2, "gone ");
    const Answer answer = Patch(path, 0, "ab");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "The session has gone.");
    // A refusal at the end removes the upload, unlike a failure, because sending the piece again
    // would not change the decision.
    EXPECT_EQ(Send({"HEAD", path}).status, 404);
}

TEST_F(TusDispatcherTest, OnlyTheCollectionAndItsUploadsAreTaken) {
    // Sharing the first letters is not enough: after "/uploads" the path has to end or go on with
    // a slash.
    for (const char *path : {"/uploadsX", "/uploadsfoo/bar", "/other"}) {
        Send({"GET", path});
        EXPECT_FALSE(handled) << path;
    }
    const Answer nested = Send({"HEAD", "/uploads/0123456789abcdef0123456789abcdef/x"});
    // A further segment after the id is not an upload's path, so the module leaves the request to
    // others.
    EXPECT_FALSE(handled);
    Send({"HEAD", "/Uploads/0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(handled); // letter case as the mask takes it
}

} // namespace
} // namespace ostrel::tus
