#include "web/web_file_dispatcher.h"

#include "web/ascii_text.h"
#include "web/content_stream.h"
#include "web/inert_reply.h"
#include "web/isapi_request.h"
#include "web/mask_match.h"
#include "web/web_module.h"

#include <platform/code_page.h>
#include <platform/shared_file.h>

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::web {
namespace {

using Clock = std::chrono::system_clock;

// The segments of a "\"-separated name with "." and ".." resolved; nothing
// when a ".." would climb above the start. Empty segments name nothing on
// disk, so they are dropped: "\\templates\" is the folder "\templates\".
std::optional<std::vector<std::string>> Normalise(std::string_view name) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('\\', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view segment = name.substr(start, end - start);
        if (segment == "..") {
            if (segments.empty())
                return std::nullopt;
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        start = end + 1;
    }
    return segments;
}

std::string Join(const std::vector<std::string> &segments, std::size_t count, char separator) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += separator;
        out += segments[i];
    }
    return out;
}

std::u16string TrimmedMask(std::u16string_view mask) {
    std::u16string out(TrimBlanks(mask));
    if (out.empty() || out.front() != u'\\')
        out.insert(out.begin(), u'\\');
    return out;
}

bool Included(const std::vector<TWebDirectory> &rules, std::u16string_view directory) {
    bool included = false;
    for (const auto &rule : rules)
        if (MatchesMask(directory, TrimmedMask(rule.DirectoryMask)))
            included = rule.DirectoryAction == TWebDirectoryAction::dirInclude;
    return included;
}

std::optional<Clock::time_point> LastWriteTime(const std::string &fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

// Sends an open file from an offset to its end, piece by piece.
class FileContentStream final : public IContentStream {
public:
    FileContentStream(platform::SharedFile file, std::uint64_t offset, std::uint64_t length)
        : file_(std::move(file)), offset_(offset), remaining_(length) {}

    std::uint64_t Remaining() const override { return remaining_; }

    std::size_t Read(char *buffer, std::size_t count) override {
        if (count > remaining_)
            count = static_cast<std::size_t>(remaining_);
        while (count > 0) {
            ssize_t n = ::pread(file_.Descriptor(), buffer, count, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the file shrank or failed: the body ends here
            offset_ += static_cast<std::uint64_t>(n);
            remaining_ -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        remaining_ = 0;
        return 0;
    }

private:
    platform::SharedFile file_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
};

bool StartsWithUtf8Mark(const platform::SharedFile &file) {
    char head[3];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::pread(file.Descriptor(), head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return head[0] == '\xEF' && head[1] == '\xBB' && head[2] == '\xBF';
}

} // namespace

std::u16string TWebFileDispatcher::MimeTypeOf(std::string_view extension) {
    if (!extensionMap_) {
        extensionMap_.emplace();
        for (const auto &entry : WebFileExtensions) {
            const std::string list = platform::Utf16ToUtf8(entry.Extensions);
            std::size_t start = 0;
            while (start <= list.size()) {
                std::size_t end = list.find(';', start);
                if (end == std::string::npos)
                    end = list.size();
                std::string part = list.substr(start, end - start);
                if (!part.empty())
                    extensionMap_->emplace("." + AsciiLowerCase(part), entry.MimeType);
                start = end + 1;
            }
        }
    }
    auto found = extensionMap_->find(AsciiLowerCase(extension));
    return found == extensionMap_->end() ? std::u16string() : found->second;
}

bool TWebFileDispatcher::DispatchRequest(TWebModule &sender, TISAPIRequest &request, TISAPIResponse &response) {
    const TMethodType method = request.MethodType();
    if (method != TMethodType::mtGet && method != TMethodType::mtHead)
        return false;

    std::string path = request.InternalPathInfo();
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::u16string mimeType = MimeTypeOf(std::string_view(path).substr(dot));
    if (mimeType.empty())
        return false;

    for (char &c : path)
        if (c == '/')
            c = '\\';
    const auto segments = Normalise(path);
    if (!segments) {
        response.SetStatusCode(404);
        return true;
    }

    const std::string directory =
        "\\" + Join(*segments, segments->size() - 1, '\\') + (segments->size() > 1 ? "\\" : "");
    if (!Included(WebDirectories, platform::AnsiToUtf16(directory)))
        return false;

    std::string root = RootDirectory;
    for (char &c : root)
        if (c == '\\')
            c = '/';
    if (root.empty() || root == ".")
        root = sender.ExtensionFolder();
    else if (root.front() != '/')
        root = sender.ExtensionFolder() + "/" + root;
    std::string fileName = root + "/" + Join(*segments, segments->size(), '/');

    bool handled = false;
    if (BeforeDispatch)
        BeforeDispatch(*this, fileName, request, response, handled);
    if (!handled) {
        // Uploads below MobileLog come from clients: never let them run as pages of this site.
        const bool fromClients =
            segments->size() > 1 && AsciiSameText(platform::AnsiToUtf16((*segments)[0]), u"MobileLog");
        AnswerWithFile(fileName, std::move(mimeType), fromClients, request, response);
    }
    return true;
}

void TWebFileDispatcher::AnswerWithFile(const std::string &fileName, std::u16string mimeType, bool fromClients,
                                        TISAPIRequest &request, TISAPIResponse &response) const {
    const auto lastWrite = LastWriteTime(fileName);
    if (!lastWrite) {
        response.SetStatusCode(404);
        return;
    }
    if (fromClients)
        MarkInert(response);
    if (const auto since = request.IfModifiedSince()) {
        const auto difference = *since > *lastWrite ? *since - *lastWrite : *lastWrite - *since;
        if (difference < std::chrono::seconds(1)) {
            response.SetContentType(std::move(mimeType));
            response.SetStatusCode(304);
            return;
        }
    }

    platform::SharedFile file = platform::SharedFile::OpenRead(fileName);
    std::uint64_t offset = 0;
    if (AsciiUpperCase(std::u16string_view(mimeType).substr(0, 5)) == u"TEXT/" && StartsWithUtf8Mark(file)) {
        if (AsciiUpperCase(mimeType).find(u"CHARSET") == std::u16string::npos)
            mimeType += u"; charset=utf-8";
        offset = 3;
    }
    const std::uint64_t size = file.Size();
    const std::uint64_t length = size > offset ? size - offset : 0;
    if (request.MethodType() == TMethodType::mtHead)
        response.SetContentLength(length); // the file closes when `file` goes
    else
        response.SetContentStream(std::make_unique<FileContentStream>(std::move(file), offset, length));
    response.SetLastModified(std::chrono::time_point_cast<std::chrono::seconds>(*lastWrite));
    response.SetContentType(std::move(mimeType));
}

} // namespace ostrel::web
