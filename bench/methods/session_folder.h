#pragma once
// A temporary extension folder with the session folder MobileLog/42, gone
// with the object: where the upload benchmarks store their files.

#include "platform/code_page.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ostrel::bench {

class SessionFolder {
public:
    explicit SessionFolder(std::string_view name) {
        root_ = std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "MobileLog" / "42");
    }
    SessionFolder(const SessionFolder &) = delete;
    SessionFolder &operator=(const SessionFolder &) = delete;
    ~SessionFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // The library path the upload call derives the session folder from.
    std::u16string DllPath() const { return platform::Utf8ToUtf16((root_ / "OstrelHelper.dll").string()); }

private:
    std::filesystem::path root_;
};

} // namespace ostrel::bench
