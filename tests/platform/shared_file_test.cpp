#include "platform/shared_file.h"

#include "platform/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SharedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("shared_file_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        file_ = (folder_ / "data.txt").string();
        std::ofstream(file_) << "hello";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(file_, fs::perms::owner_all, ignored);
        fs::remove_all(folder_, ignored);
    }
    template <class Error, class F>
    std::string MessageOf(F &&f) {
        try {
            f();
        } catch (const Error &error) {
            return error.what();
        }
        ADD_FAILURE() << "no error raised";
        return {};
    }

    fs::path folder_;
    std::string file_;
};

TEST_F(SharedFileTest, ReadersShareAndKeepWritersOut) {
    SharedFile first = SharedFile::OpenRead(file_);
    SharedFile second = SharedFile::OpenRead(file_);
    EXPECT_EQ(first.Size(), 5u);
    EXPECT_THAT(MessageOf<EFCreateError>([&] { SharedFile::OpenWrite(file_, true); }),
                HasSubstr(std::string("Cannot create file \"") + file_ + "\". " + kSharingViolationMessage));
    first.Close();
    second.Close();
    EXPECT_NO_THROW(SharedFile::OpenWrite(file_, true));
}

TEST_F(SharedFileTest, AWriterKeepsEveryoneOutAndTruncatesOnlyWhenAsked) {
    {
        SharedFile writer = SharedFile::OpenWrite(file_, false);
        EXPECT_EQ(writer.Size(), 5u);
        EXPECT_THAT(MessageOf<EFOpenError>([&] { SharedFile::OpenRead(file_); }),
                    HasSubstr(std::string("Cannot open file \"") + file_ + "\". "));
        EXPECT_THROW(SharedFile::OpenWrite(file_, false), EFCreateError);
    }
    EXPECT_EQ(SharedFile::OpenWrite(file_, true).Size(), 0u);
}

TEST_F(SharedFileTest, AnUnsharedOpenKeepsNoOneOutUntilItTakesTheReadersShare) {
    std::optional<SharedFile> reader = SharedFile::OpenUnshared(file_);
    ASSERT_TRUE(reader);
    struct stat info {};
    ASSERT_TRUE(reader->Status(info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 5);
    {
        SharedFile writer = SharedFile::OpenWrite(file_, false);
        EXPECT_EQ(MessageOf<EFOpenError>([&] { reader->ShareRead(file_); }),
                  "Cannot open file \"" + file_ + "\". " + kSharingViolationMessage);
    }
    reader->ShareRead(file_);
    EXPECT_THROW(SharedFile::OpenWrite(file_, false), EFCreateError);
    EXPECT_EQ(SharedFile::OpenRead(file_).Size(), 5u);
}

TEST_F(SharedFileTest, AnUnsharedOpenNeitherWaitsForAFifoNorFindsAMissingFile) {
    const std::string fifo = (folder_ / "pipe.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto opened = SharedFile::OpenUnshared(fifo); // no writer: a plain open would wait for one
    ASSERT_TRUE(opened);
    struct stat info {};
    ASSERT_TRUE(opened->Status(info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    errno = 0;
    EXPECT_FALSE(SharedFile::OpenUnshared((folder_ / "missing.txt").string()));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SharedFileTest, LocksHoldAcrossProcesses) {
    SharedFile reader = SharedFile::OpenRead(file_);
    pid_t child = ::fork();
    if (child == 0) {
        bool refused = false;
        try {
            SharedFile::OpenWrite(file_, true);
        } catch (const EFCreateError &) {
            refused = true;
        }
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SharedFileTest, RefusesReadOnlyFilesFoldersAndMissingFiles) {
    fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_THAT(MessageOf<EFCreateError>([&] { SharedFile::OpenWrite(file_, true); }), HasSubstr("Permission denied"));
    EXPECT_THAT(MessageOf<EFCreateError>([&] { SharedFile::OpenWrite(folder_.string(), true); }),
                HasSubstr("Is a directory"));
    const std::string missing = (folder_ / "missing.txt").string();
    EXPECT_THAT(MessageOf<EFOpenError>([&] { SharedFile::OpenRead(missing); }),
                HasSubstr("\"" + missing + "\". No such file or directory"));
}

// Names come from clients: whatever they hold, the message names them whole.
TEST_F(SharedFileTest, MessagesNameThePathAsItIs) {
    for (const char *name : {"a%sb.txt", "%s%s", "100%.txt", "%d%n.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = (folder_ / "missing" / name).string();
        EXPECT_EQ(MessageOf<EFOpenError>([&] { SharedFile::OpenRead(path); }),
                  "Cannot open file \"" + path + "\". No such file or directory");
        EXPECT_EQ(MessageOf<EFCreateError>([&] { SharedFile::OpenWrite(path, true); }),
                  "Cannot create file \"" + path + "\". No such file or directory");
    }
}

} // namespace
} // namespace ostrel::platform
