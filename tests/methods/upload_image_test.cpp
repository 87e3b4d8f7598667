/*
 * Runs whole image uploads against a temporary extension folder and compares the reply or error,
 * and then what is on disk. Most checks are tables of raw JSON values: Body builds the request
 * from them, the fixture's Send parses and uploads it, and an Outcome holds what came back. The
 * tables follow the order in which an upload can fail: missing members, invalid session, file that
 * cannot be created. The remaining tests cover concurrent writers, writes that stop part-way and
 * the forms a library path may take.
 */
#include "extension_folder.h"

#include "app/upload_session.h"
#include "platform/shared_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace ostrel::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An upload object with the members given as raw JSON values; a missing one is left out.
std::string Body(std::optional<std::string> sessionid, std::optional<std::string> image,
                 std::optional<std::string> filename) {
    // Values are inserted as they are, so a case can pass a number, an array or an escape
    // sequence. With "42" quoted, no image and "p.png" quoted the result is
    // {"sessionid":"42","filename":"p.png"}.
    std::string body = "{";
    auto member = [&](const char *name, const std::optional<std::string> &value) {
        if (!value)
            return;
        // More than the opening brace means that a member precedes this one.
        if (body.size() > 1)
            body += ',';
        body += std::string("\"") + name + "\":" + *value;
    };
    member("sessionid", sessionid);
    member("image", image);
    member("filename", filename);
    return body + "}";
}

// Does not escape: backslashes and the like have to be in JSON form already, which is why the
// tables use raw string literals.
std::string Quoted(const std::string &text) {
    return "\"" + text + "\"";
}

// A test name from a case's description: letters and digits kept, the rest "_".
constexpr auto CaseName = [](const auto &info) {
    // GoogleTest accepts only letters, digits and "_" here and needs the names in a suite to be
    // unique, so descriptions must not differ in punctuation alone. The cast is needed because
    // isalnum is undefined for negative char values.
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
};

const Outcome kSuccess{"reply", "{\"result\":\"success\"}"};

// Every file and folder below the extension folder, to show that nothing changed.
std::vector<std::string> Tree(const fs::path &root) {
    // Sorted, because directory iteration has no fixed order. Only paths are listed; a changed
    // file content does not show and has to be checked separately.
    std::vector<std::string> paths;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

class UploadImage : public ::testing::Test {
protected:
    Outcome Send(const std::string &body) { return Upload(body, folder_.DllPath()); }
    std::string SessionFile(const std::string &name) const { return (folder_.Session() / name).string(); }
    // The path is inserted unchanged, so the caller passes it in its JSON-escaped form.
    std::string InvalidReplyFor(const std::string &sessionPathEscaped) const {
        return "{\"error\":\"Invalid sessionid." + sessionPathEscaped + "\"}";
    }

    // Made anew for each test and removed with it, so the tests share no files.
    ExtensionFolder folder_;
};

struct StoredCase {
    const char *name;
    std::string sessionid; // raw JSON
    std::string image;     // raw JSON
    std::string filename;  // raw JSON
    std::string stored;    // the file's name in session folder 42
    std::string bytes;
};
// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const StoredCase &c, std::ostream *os) {
    *os << c.name;
}

// Gives 256 + 4 = 260 bytes. That is two over a multiple of 3, so the padded Base64 text ends in
// one "=".
std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes + "tail";
}

// Decoding takes whole groups of four characters and drops an unfinished one: "Zm9vYm" gives "foo"
// and loses "Ym". CR and LF are not skipped but count as digits of value 0. After "Zm9v" the next
// group is CR, LF, "Y", "m", or 0, 0, 24, 38, which gives the bytes 00 06 26, and "Fy" is dropped.
// The number 1234 is read as the digits 53, 54, 55, 56, which give D7 6D F8.
const StoredCase kStored[] = {
    {"exact bytes of a padded image", Quoted("42"), Quoted(Base64(AllByteValues())), Quoted("picture.png"),
     "picture.png", AllByteValues()},
    {"empty image gives an empty file", Quoted("42"), Quoted(""), Quoted("empty.png"), "empty.png", ""},
    {"six characters without fill give three bytes", Quoted("42"), Quoted("Zm9vYm"), Quoted("six.bin"), "six.bin",
     "foo"},
    {"line breaks are decoded in their places", Quoted("42"), Quoted(R"(Zm9v\r\nYmFy)"), Quoted("lines.bin"),
     "lines.bin", std::string("foo\x00\x06\x26", 6)},
    {"name with backslashes keeps its last part", Quoted("42"), Quoted("Zm9v"), Quoted(R"(sub\\picture.png)"),
     "picture.png", "foo"},
    {"name climbing up keeps its last part", Quoted("42"), Quoted("Zm9v"), Quoted("../picture.png"), "picture.png",
     "foo"},
    {"name with a drive keeps its last part", Quoted("42"), Quoted("Zm9v"), Quoted("C:picture.png"), "picture.png",
     "foo"},
    {"session id as a number", "42", Quoted("Zm9v"), Quoted("n.bin"), "n.bin", "foo"},
    {"image as a number is read as its text", Quoted("42"), "1234", Quoted("n.bin"), "n.bin", "\xD7\x6D\xF8"},
    {"name beyond ASCII", Quoted("42"), Quoted("Zm9v"), Quoted(R"(Bild-\u00e9.png)"), "Bild-\xC3\xA9.png", "foo"},
};

// Takes the parameter through WithParamInterface because UploadImage is already a test class;
// TestWithParam would bring in a second one.
class StoredUpload : public UploadImage, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredUpload, WritesTheDecodedBytesIntoTheSessionFolder) {
    const StoredCase &c = GetParam();
    EXPECT_EQ(Send(Body(c.sessionid, c.image, c.filename)), kSuccess);
    EXPECT_EQ(ReadFile(folder_.Session() / c.stored), c.bytes);
    EXPECT_THAT(Entries(folder_.Session()), ElementsAre(c.stored)); // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredUpload, ::testing::ValuesIn(kStored), CaseName);

// The content shrinks from 18 bytes to 5, so overwriting in place without truncating would leave a
// visible tail of the first image.
TEST_F(UploadImage, ALaterUploadReplacesTheWholeFileAlsoWithShorterContent) {
    EXPECT_EQ(Send(Body(Quoted("42"), Quoted(Base64("a long first image")), Quoted("p.png"))), kSuccess);
    EXPECT_EQ(Send(Body(Quoted("42"), Quoted(Base64("short")), Quoted("p.png"))), kSuccess);
    EXPECT_EQ(ReadFile(folder_.Session() / "p.png"), "short");
    EXPECT_THAT(Entries(folder_.Session()), ElementsAre("p.png"));
}

struct InvalidSessionCase {
    const char *name;
    std::string sessionid;  // raw JSON
    std::string pathSuffix; // after "<root>/MobileLog/", as escaped in the reply
};
void PrintTo(const InvalidSessionCase &c, std::ostream *os) {
    *os << c.name;
}

// Many of these ids would lead to something that exists: the test creates "a/b", "a\b" and "a:b"
// as folders, and the dots name real ones. They are refused for their form. An object or array has
// no text, so the path in the reply ends at the slash, whereas true becomes the word "true".
// Suffixes are in JSON form, so a backslash is doubled in the id and in the reply alike.
const InvalidSessionCase kInvalidSessions[] = {
    {"no such folder", Quoted("77"), "77"},
    {"empty id names MobileLog itself", Quoted(""), ""},
    {"dot names MobileLog itself", Quoted("."), "."},
    {"two dots name the extension folder", Quoted(".."), ".."},
    {"slash inside an existing path", Quoted("a/b"), "a/b"},
    {"backslash in an existing folder name", Quoted(R"(a\\b)"), R"(a\\b)"},
    {"colon in an existing folder name", Quoted("a:b"), "a:b"},
    {"zero character after two dots", Quoted(R"(..\u0000)"), R"(..\u0000)"},
    {"an object names no folder", R"({"id":"42"})", ""},
    {"an array names no folder", R"(["42"])", ""},
    {"true is the word", "true", "true"},
    {"a file is no folder", Quoted("file42"), "file42"},
    {"a link to nowhere", Quoted("broken"), "broken"},
    {"a link to a file", Quoted("filelink"), "filelink"},
    {"letter case differs", Quoted("MobileLog42"), "MobileLog42"},
};

class InvalidSession : public UploadImage, public ::testing::WithParamInterface<InvalidSessionCase> {};

TEST_P(InvalidSession, GetsTheInvalidSessionReplyAndWritesNothing) {
    const fs::path mobileLog = folder_.Root() / "MobileLog";
    fs::create_directories(mobileLog / "a" / "b");
    fs::create_directory(mobileLog / "a\\b");
    fs::create_directory(mobileLog / "a:b");
    WriteFile(mobileLog / "file42", "not a folder");
    // The target comes first, then the link: "broken" points to "nowhere", which is never created.
    fs::create_symlink(mobileLog / "nowhere", mobileLog / "broken");
    fs::create_symlink(mobileLog / "file42", mobileLog / "filelink");
    // Taken after the setup above, so that only changes made by the uploads would show.
    const std::vector<std::string> before = Tree(folder_.Root());

    const InvalidSessionCase &c = GetParam();
    // Neither "image" nor "filename" is needed, or read.
    EXPECT_EQ(Send(Body(c.sessionid, std::nullopt, std::nullopt)),
              Reply(platform::Utf8ToUtf16(InvalidReplyFor(mobileLog.string() + "/" + c.pathSuffix))));
    // A complete request gets the same reply, so a valid image does not make up for the session.
    EXPECT_EQ(Send(Body(c.sessionid, Quoted("Zm9v"), Quoted("x.png"))),
              Reply(platform::Utf8ToUtf16(InvalidReplyFor(mobileLog.string() + "/" + c.pathSuffix))));
    EXPECT_EQ(Tree(folder_.Root()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidSession, ::testing::ValuesIn(kInvalidSessions), CaseName);

// Folder name and id contain quotes, a backslash and a tab. The reply is parsed and not compared
// as text: it has to be valid JSON, its single member shows that the quotes did not break out of
// the string, and unescaping has to return the exact path.
TEST(UploadImageReply, TheInvalidSessionReplyIsOneJsonMemberWithThePathEscaped) {
    ExtensionFolder folder("ext \"quoted\" back\\slash");
    const Outcome outcome = Upload(Body(Quoted(R"(tab\there)"), std::nullopt, std::nullopt), folder.DllPath());
    ASSERT_EQ(outcome.kind, "reply");
    const std::string sessionPath = (folder.Root() / "MobileLog").string() + "/tab\there";
    std::optional<platform::TJSONDocument> reply = platform::TJSONDocument::Parse(outcome.text);
    ASSERT_TRUE(reply) << outcome.text;
    const platform::TJSONObject *object = reply->Root().AsObject();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->Count(), 1u);
    EXPECT_EQ(object->Pairs(0).Utf8Name(), "error");
    EXPECT_EQ(object->Pairs(0).JsonValue().Utf8Value(), "Invalid sessionid." + sessionPath);
}

struct ArgumentCase {
    const char *name;
    std::string body;
    std::string message;
};
void PrintTo(const ArgumentCase &c, std::ostream *os) {
    *os << c.name;
}

// Member names are matched with their letter case, so "SessionId" counts as missing. The last case
// parses well, but its root is an array; it fails for want of an object before any member is
// looked up.
const ArgumentCase kArgumentErrors[] = {
    {"no sessionid", Body(std::nullopt, Quoted("Zm9v"), Quoted("x.png")),
     "The JSON object has no member \"sessionid\"."},
    {"empty object", "{}", "The JSON object has no member \"sessionid\"."},
    {"sessionid in other letter case", R"({"SessionId":"42","image":"Zm9v","filename":"x.png"})",
     "The JSON object has no member \"sessionid\"."},
    {"no image", Body(Quoted("42"), std::nullopt, Quoted("x.png")), "The JSON object has no member \"image\"."},
    {"image in other letter case", R"({"sessionid":"42","Image":"Zm9v","filename":"x.png"})",
     "The JSON object has no member \"image\"."},
    {"no filename", Body(Quoted("42"), Quoted("Zm9v"), std::nullopt), "The JSON object has no member \"filename\"."},
    {"filename in other letter case", R"({"sessionid":"42","image":"Zm9v","FileName":"x.png"})",
     "The JSON object has no member \"filename\"."},
    {"not an object", R"(["42"])", "updateUploadImage needs a JSON object."},
};

class ArgumentError : public UploadImage, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentError, FailsWithAnErrorAndWritesNothing) {
    const std::vector<std::string> before = Tree(folder_.Root());
    EXPECT_EQ(Send(GetParam().body), (Outcome{"EMethodArgumentError", GetParam().message}));
    EXPECT_EQ(Tree(folder_.Root()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentError, ::testing::ValuesIn(kArgumentErrors), CaseName);

// Members are checked before the file system: without MobileLog a missing sessionid is still an
// argument error, not the invalid-session reply. The same goes for a null object with a library
// path that leads nowhere.
TEST_F(UploadImage, AMissingSessionidFailsAlsoWhenNoSessionFolderExists) {
    fs::remove_all(folder_.Root() / "MobileLog");
    EXPECT_EQ(Send(Body(std::nullopt, std::nullopt, std::nullopt)).kind, "EMethodArgumentError");
    EXPECT_EQ(Call([] { return UpdateUploadImage(nullptr, u"/x/OstrelHelper.dll"); }).kind, "EMethodArgumentError");
}

struct CreateCase {
    const char *name;
    std::string filename; // raw JSON
    std::string path;     // the file's path after the session folder's
    std::string reason;
};
void PrintTo(const CreateCase &c, std::ostream *os) {
    *os << c.name;
}

// The path in the message is the session folder, a slash and what follows the last separator, so
// "dir/" and "C:" both leave just "/". The name with the zero character gives its length of 8
// explicitly, or the expected text would end after "/a".
const CreateCase kCreateErrors[] = {
    {"empty name", Quoted(""), "/", "Is a directory"},
    {"dot", Quoted("."), "/.", "Is a directory"},
    {"two dots", Quoted(".."), "/..", "Is a directory"},
    {"name ending in a slash", Quoted("dir/"), "/", "Is a directory"},
    {"name ending in a backslash", Quoted(R"(dir\\)"), "/", "Is a directory"},
    {"name ending in a colon", Quoted("C:"), "/", "Is a directory"},
    {"a folder in the way", Quoted("folder.png"), "/folder.png", "Is a directory"},
    {"a read-only file in the way", Quoted("readonly.png"), "/readonly.png", "Permission denied"},
    {"a zero character in the name", Quoted(R"(a\u0000b.png)"), std::string("/a\0b.png", 8), "Invalid argument"},
    // The start-up clean-up would remove it as a leftover of the store.
    {"a name of the store's temporaries", Quoted(".ostrel-0123456789abcdef.tmp"), "/.ostrel-0123456789abcdef.tmp",
     "Invalid argument"},
};

class CreateError : public UploadImage, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateError, FailsWithTheFileCreationErrorAndKeepsWhatWasThere) {
    // Both obstacles are set up for every case, and the listing is taken after them, so each case
    // also shows that it left the other names alone.
    fs::create_directory(folder_.Session() / "folder.png");
    WriteFile(folder_.Session() / "readonly.png", "earlier");
    fs::permissions(folder_.Session() / "readonly.png", fs::perms::owner_read | fs::perms::group_read);
    const std::vector<std::string> before = Tree(folder_.Root());

    const CreateCase &c = GetParam();
    EXPECT_EQ(
        Send(Body(Quoted("42"), Quoted("Zm9v"), c.filename)),
        (Outcome{"EFCreateError", "Cannot create file \"" + folder_.Session().string() + c.path + "\". " + c.reason}));
    EXPECT_EQ(Tree(folder_.Root()), before);
    // The listing compares names only; this shows that the read-only file kept its content.
    EXPECT_EQ(ReadFile(folder_.Session() / "readonly.png"), "earlier");
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateError, ::testing::ValuesIn(kCreateErrors), CaseName);

TEST_F(UploadImage, AFileBeingWrittenByAnotherUploadIsRefusedAndKept) {
    WriteFile(folder_.Session() / "p.png", "earlier");
    // Holds the file open for writing as a second upload would. The request must fail at once with
    // the sharing message, neither wait nor replace the file.
    platform::SharedFile writing = platform::SharedFile::OpenWrite(SessionFile("p.png"), false);
    EXPECT_EQ(Send(Body(Quoted("42"), Quoted("Zm9v"), Quoted("p.png"))),
              (Outcome{"EFCreateError",
                       "Cannot create file \"" + SessionFile("p.png") + "\". " + platform::kSharingViolationMessage}));
    writing.Close();
    EXPECT_EQ(ReadFile(folder_.Session() / "p.png"), "earlier");
    EXPECT_THAT(Entries(folder_.Session()), ElementsAre("p.png"));
}

// Two uploads of 1 MiB each race for one name, 20 times. If they overlap, one may be refused as
// busy; if they run one after the other, both succeed. Both being refused is not allowed, and the
// stored file has to be one image whole. From the second round on, the file of the round before is
// in the way.
TEST_F(UploadImage, ConcurrentUploadsToOneNameNeverMixTheirBytes) {
    const std::string first(1 << 20, 'a');
    const std::string second(1 << 20, 'b');
    const std::string busy =
        "Cannot create file \"" + SessionFile("race.png") + "\". " + platform::kSharingViolationMessage;
    for (int round = 0; round < 20; ++round) {
        // Parsed before the threads start, so that they spend their time in the upload and are
        // more likely to overlap.
        std::optional<platform::TJSONDocument> a =
            platform::TJSONDocument::Parse(Body(Quoted("42"), Quoted(Base64(first)), Quoted("race.png")));
        std::optional<platform::TJSONDocument> b =
            platform::TJSONDocument::Parse(Body(Quoted("42"), Quoted(Base64(second)), Quoted("race.png")));
        Outcome outcomeA, outcomeB;
        const std::u16string dll = folder_.DllPath();
        // Each thread writes only its own outcome, and these are read after both joins, so no lock
        // is needed.
        std::thread threadA([&] { outcomeA = Call([&] { return UpdateUploadImage(a->Root().AsObject(), dll); }); });
        std::thread threadB([&] { outcomeB = Call([&] { return UpdateUploadImage(b->Root().AsObject(), dll); }); });
        threadA.join();
        threadB.join();
        for (const Outcome &outcome : {outcomeA, outcomeB})
            EXPECT_TRUE(outcome == kSuccess || outcome == (Outcome{"EFCreateError", busy})) << outcome;
        EXPECT_TRUE(outcomeA == kSuccess || outcomeB == kSuccess);
        const std::string stored = ReadFile(folder_.Session() / "race.png");
        EXPECT_TRUE(stored == first || stored == second) << "round " << round;
        EXPECT_THAT(Entries(folder_.Session()), ElementsAre("race.png"));
    }
}

TEST_F(UploadImage, AWriteThatStopsPartWayFailsAndLeavesTheEarlierFile) {
    WriteFile(folder_.Session() / "p.png", "earlier");
    std::optional<platform::TJSONDocument> body = platform::TJSONDocument::Parse(
        Body(Quoted("42"), Quoted(Base64(std::string(256 * 1024, 'z'))), Quoted("p.png")));
    const std::u16string dll = folder_.DllPath();
    // The image has 256 KiB and the limit is 64 KiB, so the write is cut off in the middle. The
    // upload runs in a child process, which keeps the limit away from the rest of the tests, while
    // the folder it worked on can be inspected from here.
    const Outcome outcome =
        CallUnderFileSizeLimit([&] { return UpdateUploadImage(body->Root().AsObject(), dll); }, 64 * 1024);
    if (outcome.kind == "no limit")
        GTEST_SKIP() << "file size limit not available";
    EXPECT_EQ(outcome, (Outcome{"EWriteError", "Stream write error"}));
    EXPECT_EQ(ReadFile(folder_.Session() / "p.png"), "earlier");
    EXPECT_THAT(Entries(folder_.Session()), ElementsAre("p.png"));
}

// The counterpart without an earlier file: neither a partial "new.png" nor a temporary may remain.
TEST_F(UploadImage, AWriteThatStopsPartWayLeavesNoNewFile) {
    std::optional<platform::TJSONDocument> body = platform::TJSONDocument::Parse(
        Body(Quoted("42"), Quoted(Base64(std::string(256 * 1024, 'z'))), Quoted("new.png")));
    const std::u16string dll = folder_.DllPath();
    const Outcome outcome =
        CallUnderFileSizeLimit([&] { return UpdateUploadImage(body->Root().AsObject(), dll); }, 64 * 1024);
    if (outcome.kind == "no limit")
        GTEST_SKIP() << "file size limit not available";
    EXPECT_EQ(outcome, (Outcome{"EWriteError", "Stream write error"}));
    EXPECT_THAT(Entries(folder_.Session()), IsEmpty());
}

TEST_F(UploadImage, TheLibraryPathMayComePrefixedOrInOtherLetterCase) {
    const std::string root = folder_.Root().string();
    const std::string body = Body(Quoted("42"), Quoted("Zm9v"), Quoted("p.png"));
    EXPECT_EQ(Upload(body, u"\\\\?\\" + folder_.DllPath()), kSuccess);
    EXPECT_EQ(Upload(body, platform::Utf8ToUtf16(root + "/OSTRELHELPER.DLL")), kSuccess);
    EXPECT_EQ(ReadFile(folder_.Session() / "p.png"), "foo");
    // The prefixed form shows the same path in its reply as the plain form.
    const std::string missing = Body(Quoted("77"), std::nullopt, std::nullopt);
    EXPECT_EQ(Upload(missing, u"\\\\?\\" + folder_.DllPath()), Upload(missing, folder_.DllPath()));
}

// A valid session folder 42 lies beside this library, yet it is not used: with another library
// name the whole library path takes the place of the session path in the reply.
TEST_F(UploadImage, ALibraryUnderAnotherNameGetsTheInvalidSessionReplyWithItsOwnPath) {
    const std::string library = (folder_.Root() / "libOstrelHelper.so").string();
    WriteFile(library, "library");
    EXPECT_EQ(Upload(Body(Quoted("42"), Quoted("Zm9v"), Quoted("p.png")), platform::Utf8ToUtf16(library)),
              Reply(platform::Utf8ToUtf16(InvalidReplyFor(library))));
    EXPECT_THAT(Entries(folder_.Session()), IsEmpty());
}

// Unlike a link to a file, a link to a folder is accepted. The image is read back through the
// folder itself, which shows that the link was followed and not replaced.
TEST_F(UploadImage, ALinkToAFolderIsASessionFolder) {
    fs::create_directory_symlink(folder_.Session(), folder_.Root() / "MobileLog" / "linked");
    EXPECT_EQ(Send(Body(Quoted("linked"), Quoted("Zm9v"), Quoted("p.png"))), kSuccess);
    EXPECT_EQ(ReadFile(folder_.Session() / "p.png"), "foo");
}

TEST_F(UploadImage, SessionFoldersAreLookedForAnewOnEveryCall) {
    const std::string body = Body(Quoted("new"), Quoted("Zm9v"), Quoted("p.png"));
    // A refusal is also of kind "reply", so the next check is needed to tell it from success.
    EXPECT_EQ(Send(body).kind, "reply");
    EXPECT_NE(Send(body), kSuccess);
    fs::create_directory(folder_.Session("new"));
    // Neither the earlier refusals nor, further down, this success may be remembered: the same
    // request has to follow the folder as it appears and goes.
    EXPECT_EQ(Send(body), kSuccess);
    fs::remove_all(folder_.Session("new"));
    EXPECT_EQ(Send(body), Reply(platform::Utf8ToUtf16(InvalidReplyFor(folder_.Session("new").string()))));
}

} // namespace
} // namespace ostrel::app::testing
