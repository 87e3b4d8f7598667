// The error log's lines, and the bounded lines of failed uploads.

#include "ops/log.h"
#include "ops/upload_failure_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace ostrel::host {
namespace {

// A log whose lines a test reads back.
class CapturedLog {
public:
    // Both pipe ends are non-blocking: reading an empty pipe returns at once instead of hanging
    // the test, and so does writing to a full one.
    explicit CapturedLog(LogLevel threshold = LogLevel::Info) {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
        log_.emplace(threshold, fds_[1]);
    }
    ~CapturedLog() {
        close(fds_[0]);
        close(fds_[1]);
    }
    const Log &log() const { return *log_; }
    // Drains the pipe into text_ until read() returns 0 or fails, as it does with EAGAIN once the
    // pipe is empty. The result holds the lines since construction, not just the new ones, so a
    // second call returns the earlier lines again.
    std::vector<std::string> Lines() {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0)
            text_.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> lines;
        // A tail without a newline is left out until a later call finds its end: "a\nb" yields
        // just "a".
        for (std::size_t at = 0, end = 0; (end = text_.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text_.substr(at, end - at));
        return lines;
    }

private:
    int fds_[2] = {-1, -1};
    // Optional because the log can be built only after pipe2() has filled in the descriptor it
    // writes to.
    std::optional<Log> log_;
    std::string text_;
};

TEST(Log, ALineHoldsTheTimeTheLevelAndTheMessageWithControlBytesEscaped) {
    CapturedLog captured;
    // The file name carries a raw newline and carriage return. Unescaped, the newline would split
    // this message into two lines and the count below would be 4.
    captured.log().Warning("upload failed from 10.0.0.1: Cannot create file \"a\nb\r.png\". Permission denied");
    captured.log().Error("plain");
    captured.log().Info("UTF-8 stays: \xC3\xA9");
    const auto lines = captured.Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[(error|warn|info)\] .*)");
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_TRUE(lines[0].ends_with(
        "[warn] upload failed from 10.0.0.1: Cannot create file \"a\\x0Ab\\x0D.png\". Permission denied"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[error] plain"));
    EXPECT_TRUE(lines[2].ends_with("[info] UTF-8 stays: \xC3\xA9"));
}

// Each newline grows to the four characters \x0A, so the message would need 400000 bytes. POSIX
// keeps pipe writes of up to PIPE_BUF bytes whole, so lines of several writers cannot mix.
TEST(Log, ALongMessageIsCutToOneAtomicWrite) {
    CapturedLog captured;
    captured.log().Error(std::string(100000, '\n'));
    const auto lines = captured.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The added 1 is the newline that Lines() strips off.
    EXPECT_LE(lines[0].size() + 1, static_cast<std::size_t>(PIPE_BUF));
    // The cut must fall between escapes: a whole \x0A stands before the mark, never a part such as
    // \x0.
    EXPECT_TRUE(lines[0].ends_with("\\x0A [cut]")) << lines[0].substr(lines[0].size() - 20);
}

TEST(Log, DropsWhatIsLessSeriousThanItsThreshold) {
    const struct {
        LogLevel threshold;
        std::size_t lines;
    } cases[] = {{LogLevel::Error, 1}, {LogLevel::Warning, 2}, {LogLevel::Info, 3}};
    for (const auto &c : cases) {
        // A fresh pipe per threshold, so that counts start from zero.
        CapturedLog captured(c.threshold);
        captured.log().Error("e");
        captured.log().Warning("w");
        captured.log().Info("i");
        EXPECT_EQ(captured.Lines().size(), c.lines) << LogLevelName(c.threshold);
    }
}

TEST(UploadFailureLog, LogsABurstOneByOneAndSummarisesTheRestAtThePeriodsEnd) {
    CapturedLog captured;
    const UploadFailureLog failures(captured.log());
    // The first kBurst failures are written at once; the other 25 are just counted until the
    // period ends.
    const std::uint64_t flood = UploadFailureLog::kBurst + 25;
    for (std::uint64_t i = 0; i < flood; ++i)
        failures.Failed("192.0.2.7", "Invalid sessionid./site/MobileLog/" + std::to_string(i));
    auto lines = captured.Lines();
    ASSERT_EQ(lines.size(), UploadFailureLog::kBurst);
    EXPECT_TRUE(lines.front().ends_with("[warn] upload failed from 192.0.2.7: Invalid sessionid./site/MobileLog/0"));

    // The test ends the period by hand and so need not wait the 10 s that the summary names.
    failures.EndPeriod();
    lines = captured.Lines();
    ASSERT_EQ(lines.size(), UploadFailureLog::kBurst + 1);
    EXPECT_TRUE(lines.back().ends_with("[warn] 25 more uploads failed within 10 s than were logged one by one"))
        << lines.back();

    // A new period logs its failures again, and a quiet one says nothing.
    failures.Failed("192.0.2.8", "again");
    // The first call ends a period with one failure, below the burst, and the second ends an empty
    // one. Neither adds a summary, so the total is the burst, one summary and this one failure.
    failures.EndPeriod();
    failures.EndPeriod();
    lines = captured.Lines();
    ASSERT_EQ(lines.size(), UploadFailureLog::kBurst + 2);
    EXPECT_TRUE(lines.back().ends_with("upload failed from 192.0.2.8: again"));
}

} // namespace
} // namespace ostrel::host
