// What the store stores from an open file; what a power cut leaves of a
// store is in tests/powercut.

#include "platform/file_store.h"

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
