#include "platform/temporary_file.h"

#include "ended_process.h"
#include "temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::set<std::string> NamesIn(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Field 22 of /proc/<pid>/stat, as the system names a process's start.
std::string StartTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    return field;
}

// Flushing changes what a power cut leaves (tests/powercut), never what readers see.
constexpr TDurability kDurabilities[] = {TDurability::Flushed, TDurability::Unflushed};

TEST(TemporaryFile, PutInPlaceReplacesTheTargetAndLeavesNothingElse) {
    for (const TDurability durability : kDurabilities) {
        testing::TempFolder folder;
        folder.Write("target.txt", "old");
        auto file = TTemporaryFile::CreateIn(folder.Path().string());
        ASSERT_TRUE(file.WriteAll("new content", 11));
        EXPECT_THAT(NamesIn(folder.Path()), ElementsAre("target.txt")) << "the file has no name while written";
        ASSERT_TRUE(file.PutInPlace(folder / "target.txt", durability));
        EXPECT_EQ(ReadFile(folder / "target.txt"), "new content");
        EXPECT_THAT(NamesIn(folder.Path()), ElementsAre("target.txt"));
    }
}

TEST(TemporaryFile, PutInPlaceIfAbsentTakesAFreeNameAndNeverReplacesAFile) {
    for (const TDurability durability : kDurabilities) {
        testing::TempFolder folder;
        folder.Write("taken.txt", "first");
        for (const char *name : {"free.txt", "taken.txt"}) {
            auto file = TTemporaryFile::CreateIn(folder.Path().string());
            ASSERT_TRUE(file.WriteAll("second", 6));
            const bool free = std::string(name) == "free.txt";
            errno = 0;
            EXPECT_EQ(file.PutInPlaceIfAbsent(folder / name, durability), free) << name;
            if (!free) {
                EXPECT_EQ(errno, EEXIST);
            }
            EXPECT_EQ(ReadFile(folder / name), free ? "second" : "first") << name;
        }
        EXPECT_THAT(NamesIn(folder.Path()), ElementsAre("free.txt", "taken.txt"));
    }
}

TEST(TemporaryFile, OneNeverPutInPlaceLeavesNothing) {
    testing::TempFolder folder;
    {
        auto file = TTemporaryFile::CreateIn(folder.Path().string());
        ASSERT_TRUE(file.WriteAll("abandoned", 9));
    }
    EXPECT_TRUE(NamesIn(folder.Path()).empty());
}

TEST(TemporaryFile, AProcessKilledWhileWritingLeavesTheOldFileAndNothingElse) {
    testing::TempFolder folder;
    folder.Write("target.bin", "old");
    const pid_t child = ::fork();
    if (child == 0) {
        auto file = TTemporaryFile::CreateIn(folder.Path().string());
        const std::string block(1 << 16, 'x');
        for (int i = 0; i < 64; ++i)
            file.WriteAll(block.data(), block.size());
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_THAT(NamesIn(folder.Path()), ElementsAre("target.bin"));
    EXPECT_EQ(ReadFile(folder / "target.bin"), "old");
}

TEST(TemporaryFile, AFolderThatCannotTakeFilesIsReported) {
    testing::TempFolder folder;
    EXPECT_THROW(TTemporaryFile::CreateIn(folder / "missing"), std::system_error);
}

TEST(StaleTemporaries, OnlyThisMachinesNamesFromProcessesThatNoLongerRunAreRemoved) {
    testing::TempFolder folder;
    const std::string here = ".ostrel-" + ThisMachineLabel() + ".";
    const std::string other = ".ostrel-" + ThisMachineLabel() + "-other.";
    const std::string self = std::to_string(::getpid());
    const std::string ended = std::to_string(testing::PidOfAnEndedProcess());
    const std::string tag = "0123456789abcdef";
    const std::vector<std::string> removed{
        here + ended + ".12345." + tag + ".tmp", // its process has ended
        here + self + ".1." + tag + ".tmp",      // an earlier process of our number
    };
    const std::vector<std::string> kept{
        here + self + "." + StartTimeOf(::getpid()) + "." + tag + ".tmp", // this process's own
        other + ended + ".12345." + tag + ".tmp",                         // another machine's
        other + self + ".1." + tag + ".tmp",
        // The earlier names say nothing of the machine that made them.
        ".ostrel-" + ended + ".12345." + tag + ".tmp",
        ".ostrel-" + tag + ".tmp",
        here + ended + ".12345." + tag + ".tmp.bak",
        here + ended + ".12345.0123456789ABCDEF.tmp",
        here + ended + ".x." + tag + ".tmp",
        ".ostrel-a.b." + ended + ".12345." + tag + ".tmp",
        ".ostrel-0123.tmp",
        "ostrel-" + tag + ".tmp",
        "upload.jpg",
        ".upload.jpg.a1B2c3",
    };
    for (const auto &name : removed)
        folder.Write(name, "left");
    for (const auto &name : kept)
        folder.Write(name, "mine");
    // A folder or a link of our naming is not a temporary of ours.
    const std::string folderNamed = here + ended + ".7." + tag + ".tmp";
    const std::string linkNamed = here + ended + ".8." + tag + ".tmp";
    fs::create_directory(folder.Path() / folderNamed);
    fs::create_symlink("upload.jpg", folder.Path() / linkNamed);

    EXPECT_EQ(RemoveStaleTemporaries(folder.Path().string()), removed.size());
    std::vector<std::string> expected = kept;
    expected.push_back(folderNamed);
    expected.push_back(linkNamed);
    EXPECT_THAT(NamesIn(folder.Path()), UnorderedElementsAreArray(expected));
    for (const auto &name : {removed[0], removed[1], kept[1], kept[3], kept[4]})
        EXPECT_TRUE(IsTemporaryName(name)) << name;
    EXPECT_FALSE(IsTemporaryName("upload.jpg"));
}

TEST(MachineLabel, KeepsSafeCharactersAndBoundsTheLength) {
    const struct {
        std::string host;
        std::string label;
    } cases[] = {
        {"node1", "node1"},
        {"web-02_b", "web-02_b"},
        {"node1.example.com", "node1_example_com"},
        {"a/b c:d\\e", "a_b_c_d_e"},
        {"n\xc3\xa4me", "n__me"},
        {std::string(100, 'x'), std::string(64, 'x')},
        {"", "unnamed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MachineLabel(c.host), c.label) << c.host;
    EXPECT_FALSE(ThisMachineLabel().empty());
}

TEST(StaleTemporaries, TheWalkGoesDownAsFarAsAskedAndNotThroughLinks) {
    testing::TempFolder folder;
    testing::TempFolder elsewhere;
    const std::string stale = ".ostrel-" + ThisMachineLabel() + "." + std::to_string(testing::PidOfAnEndedProcess()) +
                              ".1." + "0123456789abcdef.tmp";
    folder.Write(stale, "0");
    folder.Write("MobileLog/" + stale, "1");
    folder.Write("MobileLog/session/" + stale, "2");
    folder.Write("MobileLog/session/deeper/" + stale, "3");
    elsewhere.Write(stale, "not ours to walk");
    fs::create_directory_symlink(elsewhere.Path(), folder.Path() / "linked");

    EXPECT_EQ(RemoveStaleTemporariesBelow(folder.Path().string(), 2), 3u);
    EXPECT_TRUE(fs::exists(folder.Path() / "MobileLog/session/deeper" / stale));
    EXPECT_TRUE(fs::exists(elsewhere.Path() / stale));
    EXPECT_FALSE(fs::exists(folder.Path() / "MobileLog/session" / stale));
}

} // namespace
} // namespace ostrel::platform
