#include "platform/streams/memory_stream.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/shared_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TMemoryStream StreamOf(const std::string &bytes) {
    TMemoryStream stream;
    stream.Write(bytes.data(), bytes.size());
    return stream;
}

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

unsigned ModeOf(const fs::path &path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Runs `save` in a child process after `restrict` has set a resource limit
// there (false: it could not); a limit that is reached makes a call fail
// instead of ending the child. Gives "class: message" of what the child
// raised, "saved", or "no limit".
std::string SaveInRestrictedChild(const std::function<void()> &save, const std::function<bool()> &restrict) {
    int channel[2];
    if (::pipe(channel) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        std::string outcome = "saved";
        if (!restrict()) {
            outcome = "no limit";
        } else {
            try {
                save();
            } catch (const Exception &error) {
                outcome = std::string(error.ClassName().begin(), error.ClassName().end()) + ": " + error.what();
            }
        }
        (void)!::write(channel[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return outcome;
}

// Files may not grow beyond `limit` bytes: writing past it fails with EFBIG.
std::string SaveUnderFileSizeLimit(const std::function<void()> &save, rlim_t limit) {
    return SaveInRestrictedChild(save, [limit] {
        const rlimit fileSize{limit, limit};
        return ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0;
    });
}

// Exactly one more file may be opened: the next open after it fails with EMFILE.
std::string SaveWithOneDescriptorLeft(const std::function<void()> &save) {
#ifdef OSTREL_SANITIZED
    // The sanitizers' run-time opens files of its own while an error is raised.
    return "no limit";
#endif
    return SaveInRestrictedChild(save, [] {
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowestFree < 0)
            return false;
        ::close(lowestFree);
        const rlimit files{static_cast<rlim_t>(lowestFree) + 1, static_cast<rlim_t>(lowestFree) + 1};
        return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
    });
}

class MemoryStreamFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("memory_stream_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        target_ = folder_ / "image.png";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // Nothing but the named files is left in the folder: no temporary file.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string CreateErrorOf(const std::string &fileName) {
        try {
            StreamOf("new").SaveToFile(fileName);
        } catch (const EFCreateError &error) {
            return Utf16ToUtf8(error.Message()); // the whole message, a zero character included
        }
        return "no error";
    }

    fs::path folder_;
    fs::path target_;
};

TEST(MemoryStream, WritesGrowTheBufferAndMovePastTheBytes) {
    TMemoryStream stream;
    EXPECT_EQ(stream.Size(), 0u);
    stream.Write("abc", 3);
    stream.Write("defgh", 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size()), "abcdefgh");
    EXPECT_EQ(stream.Position(), 8u);
    stream.SetPosition(1);
    stream.Write("XY", 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size()), "aXYdefgh");
    stream.SetSize(2);
    EXPECT_EQ(stream.Position(), 2u);
    stream.SetPosition(10);
    EXPECT_EQ(stream.Position(), 2u);
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0u);
}

TEST_F(MemoryStreamFile, ANewFileHoldsTheBytesWithTheUsualPermissions) {
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    StreamOf(bytes).SaveToFile(target_.string());
    EXPECT_EQ(ReadFile(target_), bytes);
    EXPECT_EQ(ModeOf(target_), 0666u & ~CurrentUmask());
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("image.png"));
}

TEST_F(MemoryStreamFile, AnExistingFileIsReplacedWholeAndKeepsItsPermissions) {
    WriteFile(target_, "a much longer earlier content");
    fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    StreamOf("short").SaveToFile(target_.string());
    EXPECT_EQ(ReadFile(target_), "short");
    EXPECT_EQ(ModeOf(target_), 0640u);
    TMemoryStream().SaveToFile(target_.string());
    EXPECT_EQ(ReadFile(target_), "");
    EXPECT_EQ(fs::file_size(target_), 0u);
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("image.png"));
}

TEST_F(MemoryStreamFile, NamesThatAreNoFileGiveTheFileCreationError) {
    fs::create_directory(folder_ / "folder");
    const std::string f = folder_.string();
    const std::pair<std::string, std::string> cases[] = {
        {"", "Cannot create file \"\". No such file or directory"},
        {f + "/.", "Cannot create file \"" + f + "/.\". Is a directory"},
        {f + "/..", "Cannot create file \"" + f + "/..\". Is a directory"},
        {f + "/", "Cannot create file \"" + f + "/\". Is a directory"},
        {f + "/folder", "Cannot create file \"" + f + "/folder\". Is a directory"},
        {f + "/missing/image.png", "Cannot create file \"" + f + "/missing/image.png\". No such file or directory"},
        {f + std::string("/a\0b", 4), "Cannot create file \"" + f + std::string("/a\0b", 4) + "\". Invalid argument"},
    };
    for (const auto &[name, message] : cases)
        EXPECT_EQ(CreateErrorOf(name), message) << name;
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("folder"));
}

TEST_F(MemoryStreamFile, AReadOnlyFileIsRefusedAndKept) {
    WriteFile(target_, "earlier");
    fs::permissions(target_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(CreateErrorOf(target_.string()), "Cannot create file \"" + target_.string() + "\". Permission denied");
    EXPECT_EQ(ReadFile(target_), "earlier");
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("image.png"));
}

TEST_F(MemoryStreamFile, AFileHeldByAnotherWriterIsRefusedAndKept) {
    WriteFile(target_, "earlier");
    SharedFile other = SharedFile::OpenWrite(target_.string(), false);
    EXPECT_EQ(CreateErrorOf(target_.string()),
              "Cannot create file \"" + target_.string() + "\". " + kSharingViolationMessage);
    other.Close();
    EXPECT_EQ(ReadFile(target_), "earlier");
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("image.png"));
}

TEST_F(MemoryStreamFile, AWriteThatStopsPartWayLeavesTheEarlierFile) {
    WriteFile(target_, "earlier");
    const std::string big(64 * 1024, 'x');
    const std::string outcome = SaveUnderFileSizeLimit([&] { StreamOf(big).SaveToFile(target_.string()); }, 4096);
    if (outcome == "no limit")
        GTEST_SKIP() << "file size limit not available";
    EXPECT_EQ(outcome, "EWriteError: Stream write error");
    EXPECT_EQ(ReadFile(target_), "earlier");
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("image.png"));
}

TEST_F(MemoryStreamFile, AWriteThatStopsPartWayLeavesNoNewFile) {
    const std::string big(64 * 1024, 'x');
    const std::string outcome = SaveUnderFileSizeLimit([&] { StreamOf(big).SaveToFile(target_.string()); }, 4096);
    if (outcome == "no limit")
        GTEST_SKIP() << "file size limit not available";
    EXPECT_EQ(outcome, "EWriteError: Stream write error");
    EXPECT_TRUE(FolderEntries().empty());
    // Within the limit the same child saves.
    EXPECT_EQ(SaveUnderFileSizeLimit([&] { StreamOf("small").SaveToFile(target_.string()); }, 4096), "saved");
    EXPECT_EQ(ReadFile(target_), "small");
}

TEST_F(MemoryStreamFile, ANewNameHasNoFileUntilItsBytesAreWritten) {
    // The one descriptor left goes to the new bytes; nothing holds the name meanwhile.
    const std::string outcome = SaveWithOneDescriptorLeft([&] { StreamOf("new").SaveToFile(target_.string()); });
    if (outcome == "no limit")
        GTEST_SKIP() << "descriptor limit not usable here";
    EXPECT_EQ(outcome, "saved");
    EXPECT_EQ(ReadFile(target_), "new");
}

TEST_F(MemoryStreamFile, AFileThatCannotBeReplacedIsKept) {
    WriteFile(target_, "earlier");
    const std::string outcome = SaveWithOneDescriptorLeft([&] { StreamOf("new").SaveToFile(target_.string()); });
    if (outcome == "no limit")
        GTEST_SKIP() << "descriptor limit not usable here";
    EXPECT_EQ(outcome, "EFCreateError: Cannot create file \"" + target_.string() + "\". Too many open files");
    EXPECT_EQ(ReadFile(target_), "earlier");
    EXPECT_THAT(FolderEntries(), ::testing::ElementsAre("image.png"));
}

} // namespace
} // namespace ostrel::platform
