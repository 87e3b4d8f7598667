/*
 * Checks the two steps of a resumable upload against the plain image upload, whose rules they
 * share. CheckResumableUpload judges session id and file name before any data arrives;
 * StoreResumableUpload later moves a finished data file's content into the session folder.
 * Refusals come back as an outcome with a reply text, while a store that fails raises an error.
 * The folder may change between the two steps, so the store has to judge the session again.
 */
#include "extension_folder.h"

#include "app/resumable_upload.h"

#include <gtest/gtest.h>

#include <optional>

namespace ostrel::app::testing {
namespace {

using Check = TResumableUploadOutcome;

// An absent optional stands for a field that was not sent, which is a different case from an empty
// string.
struct CheckCase {
    std::optional<std::u16string> sessionId;
    std::optional<std::u16string> fileName;
    Check outcome;
};

TEST(ResumableUpload, IsCheckedByUploadImagesRulesBeforeItsFirstByte) {
    const ExtensionFolder folder;
    // The names mislead on purpose: "file-here" is a folder and so a valid session, "a-file" is a
    // file and is not.
    fs::create_directories(folder.Root() / "MobileLog" / "file-here");
    WriteFile(folder.Root() / "MobileLog" / "a-file", "x");
    // Slash, backslash and colon all separate parts of a file name, so "dir/" has nothing left
    // after its last separator and cannot be created, just like the empty name.
    const CheckCase cases[] = {
        {u"42", u"picture.png", Check::Accepted},
        {u"42", u"sub\\dir/C:picture.png", Check::Accepted},
        {u"file-here", u"p.png", Check::Accepted},
        {std::nullopt, u"p.png", Check::NoSessionId},
        {u"42", std::nullopt, Check::NoFileName},
        {u"43", u"p.png", Check::InvalidSession},
        {u"a-file", u"p.png", Check::InvalidSession},
        {u"", u"p.png", Check::InvalidSession},
        {u"..", u"p.png", Check::InvalidSession},
        {u"../MobileLog/42", u"p.png", Check::InvalidSession},
        {u"43", std::nullopt, Check::InvalidSession}, // the session first, as UploadImage reads it
        {u"42", u"", Check::CannotCreate},
        {u"42", u"..", Check::CannotCreate},
        {u"42", u"dir/", Check::CannotCreate},
        {u"42", u".ostrel-host.1.2.0123456789abcdef.tmp", Check::CannotCreate}, // a temporary's name
    };
    for (const CheckCase &c : cases) {
        // A null pointer tells the check that the field is absent; the others point into the case,
        // which lives through the call.
        const TResumableUploadCheck check = CheckResumableUpload(
            folder.DllPath(), c.sessionId ? &*c.sessionId : nullptr, c.fileName ? &*c.fileName : nullptr);
        EXPECT_EQ(check.Outcome, c.outcome) << platform::Utf16ToUtf8(c.sessionId.value_or(u"(none)")) << " "
                                            << platform::Utf16ToUtf8(c.fileName.value_or(u"(none)"));
    }
}

// The expected texts come from a real image upload instead of literals, so the two ways of
// uploading cannot drift apart unnoticed. Where that upload raises an error, its message has to
// equal the reply of the check.
TEST(ResumableUpload, RefusalsReplyAsUploadImageWould) {
    const ExtensionFolder folder;
    const std::u16string missing = u"43";
    const std::u16string name = u"p.png";
    const TResumableUploadCheck invalid = CheckResumableUpload(folder.DllPath(), &missing, &name);
    EXPECT_EQ(platform::Utf16ToUtf8(invalid.Reply),
              Upload(R"({"sessionid":"43"})", folder.DllPath()).text); // the invalid-session reply
    const std::u16string session = u"42";
    // Not empty as sent, but empty once the part before the slash is dropped.
    const std::u16string empty = u"sub/";
    const TResumableUploadCheck cannot = CheckResumableUpload(folder.DllPath(), &session, &empty);
    const Outcome stored =
        Upload(R"({"sessionid":"42","image":"","filename":"sub/"})", folder.DllPath()); // what UploadImage raises
    EXPECT_EQ(stored.kind, "EFCreateError");
    EXPECT_EQ(platform::Utf16ToUtf8(cannot.Reply), stored.text);
    const std::u16string reserved = u".ostrel-host.1.2.0123456789abcdef.tmp";
    const Outcome refused =
        Upload(R"({"sessionid":"42","image":"","filename":".ostrel-host.1.2.0123456789abcdef.tmp"})", folder.DllPath());
    EXPECT_EQ(refused.kind, "EFCreateError");
    EXPECT_EQ(platform::Utf16ToUtf8(CheckResumableUpload(folder.DllPath(), &session, &reserved).Reply), refused.text);
}

TEST(ResumableUpload, AFinishedUploadIsStoredLikeAnImage) {
    const ExtensionFolder folder;
    const std::string bytes = ::ostrel::testing::RandomBytes(5000, 9);
    // Lies in the extension folder, outside the session folder, so the listing at the end does not
    // include it.
    WriteFile(folder.Root() / "data.part", bytes);
    WriteFile(folder.Session() / "picture.png", "an earlier, longer image than this one is, by far");
    const TResumableUploadCheck check =
        StoreResumableUpload(folder.DllPath(), u"42", u"C:\\sub\\picture.png", (folder.Root() / "data.part").string());
    EXPECT_EQ(check.Outcome, Check::Accepted);
    EXPECT_EQ(ReadFile(folder.Session() / "picture.png"), bytes);
    // A single entry shows both that drive and folder were cut from the name and that no temporary
    // file stayed behind.
    EXPECT_EQ(Entries(folder.Session()), std::vector<std::string>{"picture.png"});
}

// Stands for a folder removed after the check had accepted the upload. The store answers with an
// outcome, raises nothing and does not create the folder again.
TEST(ResumableUpload, ASessionFolderGoneMeanwhileIsTheInvalidSession) {
    const ExtensionFolder folder;
    WriteFile(folder.Root() / "data.part", "abc");
    fs::remove_all(folder.Session());
    const TResumableUploadCheck check =
        StoreResumableUpload(folder.DllPath(), u"42", u"p.png", (folder.Root() / "data.part").string());
    EXPECT_EQ(check.Outcome, Check::InvalidSession);
    EXPECT_FALSE(fs::exists(folder.Session()));
}

TEST(ResumableUpload, AStoreThatFailsRaisesAndKeepsTheEarlierFile) {
    const ExtensionFolder folder;
    WriteFile(folder.Root() / "data.part", "new");
    WriteFile(folder.Session() / "p.png", "old");
    // Only the file is read-only. The folder stays writable, so a plain rename over the file would
    // not be stopped; the store has to respect the file's own permission.
    fs::permissions(folder.Session() / "p.png", fs::perms::owner_read);
    EXPECT_THROW(StoreResumableUpload(folder.DllPath(), u"42", u"p.png", (folder.Root() / "data.part").string()),
                 platform::EFCreateError);
    // Here the source is missing, hence the open error instead of the create error, and the target
    // must not appear as an empty file.
    EXPECT_THROW(StoreResumableUpload(folder.DllPath(), u"42", u"q.png", (folder.Root() / "missing.part").string()),
                 platform::EFOpenError);
    EXPECT_EQ(ReadFile(folder.Session() / "p.png"), "old");
    EXPECT_FALSE(fs::exists(folder.Session() / "q.png"));
}

} // namespace
} // namespace ostrel::app::testing
