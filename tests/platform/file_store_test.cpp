// What the store refuses, what it stores from an open file or moves into
// place; what a power cut leaves of it is in tests/powercut.

#include "platform/file_store.h"

#include "ended_process.h"
#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/shared_file.h"
#include "platform/temporary_file.h"
#include "temp_folder.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

std::string CreateErrorOf(const std::string &fileName) {
    try {
        StoreFile(fileName, "new", 3, TDurability::Flushed);
    } catch (const EFCreateError &error) {
        return Utf16ToUtf8(error.Message());
    }
    return "stored";
}

// A stored file never takes a name that the start-up clean-up would take for
// a leftover temporary of an ended process and remove.
TEST(FileStore, NamesOfTheStoresOwnTemporariesAreRefused) {
    testing::TempFolder folder;
    const std::string tag = "0123456789abcdef";
    const std::string ended = std::to_string(testing::PidOfAnEndedProcess());
    for (const std::string &name : {
             ".ostrel-" + ThisMachineLabel() + "." + ended + ".12345." + tag + ".tmp",
             ".ostrel-" + ended + ".12345." + tag + ".tmp", // the earlier forms
             ".ostrel-" + tag + ".tmp",
         }) {
        for (const bool existing : {false, true}) {
            if (existing)
                folder.Write(name, "left");
            EXPECT_EQ(CreateErrorOf(folder / name), "Cannot create file \"" + (folder / name) + "\". Invalid argument")
                << name;
            EXPECT_EQ(fs::exists(folder / name) ? testing::ReadFile(folder / name) : "absent",
                      existing ? "left" : "absent");
        }
        fs::remove(folder / name);
    }
    // Names that only look alike are files like any other, and the clean-up leaves them.
    const std::string alike = ".ostrel-" + ThisMachineLabel() + "." + ended + ".12345." + tag + ".tmp.png";
    EXPECT_EQ(CreateErrorOf(folder / alike), "stored");
    EXPECT_EQ(RemoveStaleTemporaries(folder.Path().string()), 0u);
    EXPECT_EQ(testing::ReadFile(folder / alike), "new");
}

TEST(FileStore, AFileIsStoredFromAnOpenFileWholeWhereverItsPositionIs) {
    testing::TempFolder folder;
    const std::string bytes = testing::RandomBytes(3 << 20, 7);
    folder.Write("parts", bytes);
    folder.Write("replaced.png", "old");
    ::chmod((folder / "replaced.png").c_str(), 0640);
    const int source = ::open((folder / "parts").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ::lseek(source, 12345, SEEK_SET);
    for (const char *name : {"created.png", "replaced.png"}) {
        StoreFileFrom(folder / name, source, TDurability::Flushed);
        EXPECT_EQ(testing::ReadFile(folder / name), bytes) << name;
    }
    struct stat info {};
    ::stat((folder / "replaced.png").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ::close(source);

    // A source that cannot be read is a write that failed: the earlier file stays.
    const int unreadable = ::open((folder / "parts").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(unreadable, 0);
    EXPECT_THROW(StoreFileFrom(folder / "replaced.png", unreadable, TDurability::Flushed), EWriteError);
    ::close(unreadable);
    EXPECT_EQ(testing::ReadFile(folder / "replaced.png"), bytes);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(folder.Path()))
        ++entries;
    EXPECT_EQ(entries, 3u) << "no temporary is left";
}

TEST(FileStore, AFileMovedIntoPlaceTakesTheNameAndLeavesNoCopy) {
    testing::TempFolder folder;
    const std::string bytes = testing::RandomBytes(1 << 20, 9);
    folder.Write("a.part", bytes);
    ::chmod((folder / "a.part").c_str(), 0604);
    StoreFileMoved(folder / "created.png", folder / "a.part", TDurability::Flushed);
    EXPECT_EQ(testing::ReadFile(folder / "created.png"), bytes);
    EXPECT_FALSE(fs::exists(folder / "a.part"));
    struct stat info {};
    ::stat((folder / "created.png").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0604u);

    folder.Write("b.part", "new");
    folder.Write("replaced.png", "an earlier, longer file");
    ::chmod((folder / "replaced.png").c_str(), 0640);
    StoreFileMoved(folder / "replaced.png", folder / "b.part", TDurability::Unflushed);
    EXPECT_EQ(testing::ReadFile(folder / "replaced.png"), "new");
    EXPECT_FALSE(fs::exists(folder / "b.part"));
    ::stat((folder / "replaced.png").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_THROW(StoreFileMoved(folder / "x.png", folder / "gone.part", TDurability::Flushed), EFOpenError);
}

TEST(FileStore, AMoveThatFailsLeavesBothFilesAsTheyWere) {
    testing::TempFolder folder;
    folder.Write("c.part", "new");
    folder.Write("held.png", "old");
    folder.Write("readonly.png", "old");
    ::chmod((folder / "readonly.png").c_str(), 0444);
    const SharedFile holder = SharedFile::OpenWrite(folder / "held.png", false);
    const std::pair<std::string, std::string> cases[] = {
        {"held.png", kSharingViolationMessage},
        {"readonly.png", "Permission denied"},
        {".ostrel-" + std::string("0123456789abcdef") + ".tmp", "Invalid argument"},
    };
    for (const auto &[name, reason] : cases) {
        try {
            StoreFileMoved(folder / name, folder / "c.part", TDurability::Flushed);
            ADD_FAILURE() << name << " was stored";
        } catch (const EFCreateError &error) {
            EXPECT_EQ(Utf16ToUtf8(error.Message()), "Cannot create file \"" + (folder / name) + "\". " + reason);
        }
        EXPECT_EQ(testing::ReadFile(folder / "c.part"), "new") << name;
    }
    EXPECT_EQ(testing::ReadFile(folder / "held.png"), "old");
    EXPECT_EQ(testing::ReadFile(folder / "readonly.png"), "old");
}

TEST(FileStore, AFileOnAnotherFileSystemIsCopiedAndStays) {
    testing::TempFolder folder;
    const fs::path other = fs::path("/dev/shm") / ("ostrel-move-" + std::to_string(::getpid()));
    struct stat here {};
    struct stat there {};
    if (::stat(folder.Path().c_str(), &here) != 0 || !fs::create_directory(other) ||
        ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string source = (other / "d.part").string();
    const std::string bytes = testing::RandomBytes(100000, 4);
    { std::ofstream(source, std::ios::binary) << bytes; }
    StoreFileMoved(folder / "copied.png", source, TDurability::Flushed);
    EXPECT_EQ(testing::ReadFile(folder / "copied.png"), bytes);
    EXPECT_EQ(testing::ReadFile(source), bytes);
    fs::remove_all(other);
}

} // namespace
} // namespace ostrel::platform
