#include "web/page_producer.h"

#include "web/web_module.h"

#include <platform/code_page.h>
#include <platform/errors.h>
#include <platform/shared_file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ostrel::web {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string ReadAll(const platform::SharedFile &file, const std::string &path) {
    std::string bytes;
    char piece[16384];
    for (;;) {
        ssize_t n = ::read(file.Descriptor(), piece, sizeof piece);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw platform::CannotOpenFile(path, platform::SystemErrorText(errno));
        }
        bytes.append(piece, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace

std::u16string DecodeTemplate(std::string_view bytes) {
    if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom)
        return platform::Utf8ToUtf16(bytes.substr(kUtf8Bom.size()));
    return platform::AnsiToUtf16(bytes);
}

std::string TPageProducer::TemplatePath() const {
    std::string file = HTMLFile;
    std::replace(file.begin(), file.end(), '\\', '/');
    // A leading "/" names the root of the extension folder's file system, as a
    // leading backslash names its drive elsewhere; "//server" and "X:" stay whole.
    bool absolute = (!file.empty() && file.front() == '/') || (file.size() >= 3 && file[1] == ':');
    if (absolute)
        return file;
    std::string folder = owner_->ExtensionFolder();
    if (folder.empty())
        return file;
    return folder + "/" + file;
}

std::u16string TPageProducer::Content() {
    std::string path = TemplatePath();
    platform::SharedFile file = platform::SharedFile::OpenRead(path);
    std::u16string text = DecodeTemplate(ReadAll(file, path));
    file.Close();
    return ExpandTemplate(
        text,
        [this](TTag tag, const std::u16string &name, const TStrings &params, std::u16string &replaceText) {
            if (OnHTMLTag)
                OnHTMLTag(*this, tag, name, params, replaceText);
        },
        StripParamQuotes);
}

} // namespace ostrel::web
