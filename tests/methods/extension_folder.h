#pragma once
// A temporary extension folder: the library file, "MobileLog" and the
// session folder "42", unique to the process and the test.

#include "app/ostrel_helper_methods.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/json/json_document.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ostrel::app::testing {

namespace fs = std::filesystem;

class ExtensionFolder {
public:
    explicit ExtensionFolder(const std::string &folderName = "ext") {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '_'); // parameterised tests are named "Name/Case"
        root_ = fs::temp_directory_path() / ("ostrel_methods_" + std::to_string(::getpid()) + "_" + test) / folderName;
        fs::create_directories(root_ / "MobileLog" / "42");
        std::ofstream(root_ / "OstrelHelper.dll") << "library";
    }
    ~ExtensionFolder() {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(root_.parent_path(), ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                            ignored);
        fs::remove_all(root_.parent_path(), ignored);
    }

    const fs::path &Root() const { return root_; }
    fs::path Session(const std::string &id = "42") const { return root_ / "MobileLog" / id; }
    std::u16string DllPath() const { return platform::Utf8ToUtf16((root_ / "OstrelHelper.dll").string()); }

private:
    fs::path root_;
};

// What one call gave: the reply, or the class and message of its error.
struct Outcome {
    std::string kind; // "reply" or the error's class name
    std::string text;
    bool operator==(const Outcome &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const Outcome &outcome) {
    return out << outcome.kind << ": " << outcome.text;
}

inline Outcome Reply(const std::u16string &text) {
    return {"reply", platform::Utf16ToUtf8(text)};
}

inline Outcome Call(const std::function<std::u16string()> &call) {
    try {
        return Reply(call());
    } catch (const platform::Exception &error) {
        return {platform::Utf16ToUtf8(error.ClassName()), platform::Utf16ToUtf8(error.Message())};
    }
}

// Parses `json` as the REST layer does and uploads it.
inline Outcome Upload(const std::string &json, std::u16string_view dllPath) {
    std::optional<platform::TJSONDocument> document = platform::TJSONDocument::Parse(json);
    if (!document)
        return {"unparsed", json};
    return Call([&] { return UpdateUploadImage(document->Root().AsObject(), dllPath); });
}

using ::ostrel::testing::Base64;

inline std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> Entries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `call` in a child process whose files may not grow beyond `limit`
// bytes, so that writing stops part-way with EFBIG. Gives the child's
// outcome, or kind "no limit" when the limit cannot be set.
inline Outcome CallUnderFileSizeLimit(const std::function<std::u16string()> &call, rlim_t limit) {
    int channel[2];
    if (::pipe(channel) != 0)
        return {"no limit", "pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{limit, limit};
        const Outcome outcome = ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0 ? Call(call) : Outcome{"no limit", ""};
        const std::string message = outcome.kind + '\n' + outcome.text;
        (void)!::write(channel[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto newline = message.find('\n');
    if (newline == std::string::npos)
        return {"child failed", message};
    return {message.substr(0, newline), message.substr(newline + 1)};
}

} // namespace ostrel::app::testing
