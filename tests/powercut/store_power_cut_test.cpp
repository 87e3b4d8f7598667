// The store's protocol on a disk that loses power: what a flushed store
// keeps, what an unflushed one loses, and how a failed flush is answered.

#include "power_cut_disk.h"
#include "temp_folder.h"
#include "upload_bytes.h"

#include <platform/code_page.h>
#include <platform/errors.h>
#include <platform/file_store.h>
#include <platform/temporary_file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using platform::TDurability;

class StoreOnPowerCutDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!PowerCutDisk::Available(why))
            GTEST_SKIP() << why;
        fs::create_directories(Tree());
        WriteFile("replaced.png", "old content");
    }

    fs::path Tree() const { return folder_.Path() / "disk" / "tree"; }
    fs::path Mount() const { return folder_.Path() / "mnt"; }
    void WriteFile(const std::string &name, const std::string &bytes) const {
        folder_.Write("disk/tree/" + name, bytes);
    }
    std::unique_ptr<PowerCutDisk> MountDisk(const std::string &failFlushes = {}) const {
        auto disk = std::make_unique<PowerCutDisk>(folder_.Path() / "disk", Mount(), failFlushes);
        EXPECT_TRUE(disk->Mounted()) << disk->Log();
        return disk;
    }
    // The outcome of one store: "stored", or the error's class and message.
    std::string Store(const std::string &name, const std::string &bytes, TDurability durability) const {
        try {
            platform::StoreFile((Mount() / name).string(), bytes.data(), bytes.size(), durability);
            return "stored";
        } catch (const platform::Exception &error) {
            return platform::Utf16ToUtf8(error.ClassName()) + ": " + error.what();
        }
    }
    // What the disk holds under name after it was brought back: its bytes, or "absent".
    std::string OnDisk(const std::string &name) const {
        return fs::exists(Tree() / name) ? ReadFile(Tree() / name) : "absent";
    }
    std::set<std::string> TemporariesLeft() const {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(Tree()))
            if (platform::IsTemporaryName(entry.path().filename().string()))
                names.insert(entry.path().filename().string());
        return names;
    }

    TempFolder folder_;
};

TEST_F(StoreOnPowerCutDisk, AFlushedStoreSurvivesACutAndAnUnflushedOneMayNot) {
    const struct {
        TDurability durability;
        bool journalCommitted; // names and inodes reached the disk before the cut, data did not
        std::string created, replaced;
    } cases[] = {
        {TDurability::Flushed, false, "new content", "new content"},
        {TDurability::Flushed, true, "new content", "new content"},
        {TDurability::Unflushed, false, "absent", "old content"},
        // What ext4 may leave of an unflushed store: the new name, empty.
        {TDurability::Unflushed, true, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.durability == TDurability::Flushed ? "flushed" : "unflushed") +
                     (c.journalCommitted ? ", journal committed" : ""));
        WriteFile("replaced.png", "old content");
        fs::remove(Tree() / "created.png");
        {
            auto disk = MountDisk();
            ASSERT_TRUE(disk->Mounted());
            EXPECT_EQ(Store("created.png", "new content", c.durability), "stored");
            EXPECT_EQ(Store("replaced.png", "new content", c.durability), "stored");
            if (c.journalCommitted) {
                ASSERT_TRUE(disk->CommitJournal()) << disk->Log();
            }
            ASSERT_TRUE(disk->CutPower()) << disk->Log();
            ASSERT_TRUE(disk->Unmount()) << disk->Log();
        }
        EXPECT_EQ(OnDisk("created.png"), c.created);
        EXPECT_EQ(OnDisk("replaced.png"), c.replaced);
        EXPECT_TRUE(TemporariesLeft().empty());
    }
}

// A flush that fails keeps the earlier file: the store fails before the rename.
TEST_F(StoreOnPowerCutDisk, AFailedFlushOfTheDataKeepsTheEarlierFile) {
    auto disk = MountDisk("files");
    ASSERT_TRUE(disk->Mounted());
    EXPECT_EQ(Store("created.png", "new content", TDurability::Flushed), "EWriteError: Stream write error");
    EXPECT_EQ(Store("replaced.png", "new content", TDurability::Flushed), "EWriteError: Stream write error");
    EXPECT_EQ(ReadFile(Mount() / "replaced.png"), "old content");
    EXPECT_FALSE(fs::exists(Mount() / "created.png"));
    // Unflushed stores ask for no flush.
    EXPECT_EQ(Store("unflushed.png", "new content", TDurability::Unflushed), "stored");
    ASSERT_TRUE(disk->Unmount());
    EXPECT_EQ(OnDisk("unflushed.png"), "new content");
    EXPECT_TRUE(TemporariesLeft().empty());
}

// The folder's flush comes after the rename, which cannot be taken back: the
// name then holds the new file, whole, and the store still fails, since the
// name may not survive a cut. A new name is taken back.
TEST_F(StoreOnPowerCutDisk, AFailedFlushOfTheFolderFailsTheStoreAndLeavesNoHalfFile) {
    auto disk = MountDisk("folders");
    ASSERT_TRUE(disk->Mounted());
    EXPECT_EQ(Store("created.png", "new content", TDurability::Flushed), "EWriteError: Stream write error");
    EXPECT_EQ(Store("replaced.png", "new content", TDurability::Flushed), "EWriteError: Stream write error");
    EXPECT_FALSE(fs::exists(Mount() / "created.png"));
    EXPECT_EQ(ReadFile(Mount() / "replaced.png"), "new content");
    ASSERT_TRUE(disk->Unmount());
    EXPECT_TRUE(TemporariesLeft().empty());
}

} // namespace
} // namespace ostrel::testing
