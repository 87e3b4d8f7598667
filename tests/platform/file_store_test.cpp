// What the store refuses and what it stores from an open file; what a power
// cut leaves of it is in tests/powercut.

#include "platform/file_store.h"

#include "ended_process.h"
#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/temporary_file.h"
#include "temp_folder.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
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

} // namespace
} // namespace ostrel::platform
