#include "web/web_file_dispatcher.h"

#include "web/ascii_text.h"
#include "web/content_stream.h"
#include "web/inert_reply.h"
#include "web/isapi_request.h"
#include "web/mask_match.h"
#include "web/web_module.h"

#include <platform/code_page.h>
#include <platform/shared_file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::web {
namespace {

using Clock = std::chrono::system_clock;

// The name below the root with "." and ".." resolved, its segments joined by
// "/"; nothing when a ".." would climb above the start. Either slash
// separates. Empty segments name nothing on disk, so they are dropped:
// "\\templates\" is the folder "\templates\".
std::optional<std::string> Normalise(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "..") {
            if (out.empty())
                return std::nullopt;
            const std::size_t last = out.rfind('/');
            out.resize(last == std::string::npos ? 0 : last);
        } else if (!segment.empty() && segment != ".") {
            if (!out.empty())
                out += '/';
            out += segment;
        }
        start = end + 1;
    }
    return out;
}

// A rule's mask is trimmed and starts with a backslash. Every folder name
// starts with one, so a mask written without it matches the rest of the name.
bool MatchesRule(std::u16string_view directory, std::u16string_view mask) {
    mask = TrimBlanks(mask);
    if (mask.empty() || mask.front() != u'\\')
        directory.remove_prefix(1);
    return MatchesMask(directory, mask);
}

bool Included(const std::vector<TWebDirectory> &rules, std::u16string_view directory) {
    bool included = false;
    for (const auto &rule : rules)
        if (MatchesRule(directory, rule.DirectoryMask))
            included = rule.DirectoryAction == TWebDirectoryAction::Include;
    return included;
}

Clock::time_point LastWriteTime(const struct stat &info) {
    auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

// Reads at `offset` until `count` bytes are in or the file ends; how many came.
std::size_t ReadAt(const platform::SharedFile &file, char *buffer, std::size_t count, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(file.Descriptor(), buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Sends an open file from an offset to its end, piece by piece. The first
// bytes may have been read already (to look for a byte order mark): they go
// out first, so that a small file costs one read.
class FileContentStream final : public IContentStream {
public:
    FileContentStream(platform::SharedFile file, std::uint64_t offset, std::uint64_t length, std::string readAhead)
        : file_(std::move(file)), readAhead_(std::move(readAhead)), offset_(offset + readAhead_.size()),
          remaining_(length) {}

    std::uint64_t Remaining() const override { return remaining_; }

    std::size_t Read(char *buffer, std::size_t count) override {
        if (count > remaining_)
            count = static_cast<std::size_t>(remaining_);
        if (readAheadUsed_ < readAhead_.size()) {
            const std::size_t n = std::min(count, readAhead_.size() - readAheadUsed_);
            std::memcpy(buffer, readAhead_.data() + readAheadUsed_, n);
            readAheadUsed_ += n;
            remaining_ -= n;
            return n;
        }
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
    std::string readAhead_; // the file's bytes from the start offset on
    std::size_t readAheadUsed_ = 0;
    std::uint64_t offset_; // of the first byte not read ahead
    std::uint64_t remaining_;
};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
// A text file is read ahead this far in the read that looks for its mark.
constexpr std::size_t kReadAhead = 8192;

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
    if (method != TMethodType::Get && method != TMethodType::Head)
        return false;

    const std::string path = request.InternalPathInfo();
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::u16string mimeType = MimeTypeOf(std::string_view(path).substr(dot));
    if (mimeType.empty())
        return false;

    const auto relative = Normalise(path);
    if (!relative || relative->empty()) {
        response.SetStatusCode(404);
        return true;
    }

    // "\" for the top folder, else "\js\" and so on.
    const std::size_t lastSlash = relative->rfind('/');
    const bool inFolder = lastSlash != std::string::npos;
    std::string directory = "\\";
    if (inFolder) {
        directory.append(*relative, 0, lastSlash + 1);
        std::replace(directory.begin(), directory.end(), '/', '\\');
    }
    if (!Included(WebDirectories, platform::AnsiToUtf16(directory)))
        return false;

    std::string fileName;
    if (RootDirectory.empty() || RootDirectory == ".") {
        fileName = sender.ExtensionFolder();
    } else {
        if (RootDirectory.front() != '/' && RootDirectory.front() != '\\')
            fileName = sender.ExtensionFolder() + "/";
        fileName += RootDirectory;
        std::replace(fileName.end() - static_cast<std::ptrdiff_t>(RootDirectory.size()), fileName.end(), '\\', '/');
    }
    fileName += '/';
    fileName += *relative;

    bool handled = false;
    if (BeforeDispatch)
        BeforeDispatch(*this, fileName, request, response, handled);
    if (!handled) {
        // Uploads below MobileLog come from clients: never let them run as pages of this site.
        const bool fromClients =
            inFolder && AsciiSameText(std::string_view(*relative).substr(0, relative->find('/')), "MobileLog");
        AnswerWithFile(fileName, std::move(mimeType), fromClients, request, response);
    }
    return true;
}

void TWebFileDispatcher::AnswerWithFile(const std::string &fileName, std::u16string mimeType, bool fromClients,
                                        TISAPIRequest &request, TISAPIResponse &response) const {
    // A conditional request is answered from the name's status, so that a
    // match gets 304 without the file being opened. Otherwise the open file
    // tells what it is, and the name is looked up once. A file that is there
    // but cannot be opened is looked at by name: it may still be no regular
    // file (404), and otherwise raises OpenRead's error.
    const auto since = request.IfModifiedSince();
    std::optional<platform::SharedFile> file;
    bool missing = false;
    if (!since) {
        file = platform::SharedFile::OpenUnshared(fileName);
        missing = !file && (errno == ENOENT || errno == ENOTDIR);
    }
    struct stat info {};
    const bool found = !missing && (file ? file->Status(info) : ::stat(fileName.c_str(), &info) == 0);
    if (!found || !S_ISREG(info.st_mode)) {
        response.SetStatusCode(404);
        return;
    }
    const Clock::time_point lastWrite = LastWriteTime(info);
    if (fromClients)
        MarkInert(response);
    if (since) {
        const auto difference = *since > lastWrite ? *since - lastWrite : lastWrite - *since;
        if (difference < std::chrono::seconds(1)) {
            response.SetContentType(std::move(mimeType));
            response.SetStatusCode(304);
            return;
        }
    }

    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (file) {
        file->ShareRead(fileName);
    } else {
        file = platform::SharedFile::OpenRead(fileName);
        size = file->Size();
    }
    std::uint64_t offset = 0;
    std::string readAhead;
    if (platform::AsciiStartsWith(mimeType, u"text/")) {
        // One read both looks for the mark and brings a small file whole.
        const bool head = request.MethodType() == TMethodType::Head;
        const std::uint64_t wanted = head ? kUtf8Mark.size() : std::max<std::uint64_t>(size, kUtf8Mark.size());
        readAhead.resize(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kReadAhead)));
        readAhead.resize(ReadAt(*file, readAhead.data(), readAhead.size(), 0));
        if (readAhead.starts_with(kUtf8Mark)) {
            if (AsciiUpperCase(mimeType).find(u"CHARSET") == std::u16string::npos)
                mimeType += u"; charset=utf-8";
            offset = kUtf8Mark.size();
            readAhead.erase(0, kUtf8Mark.size());
        }
    }
    const std::uint64_t length = size > offset ? size - offset : 0;
    if (readAhead.size() > length)
        readAhead.resize(static_cast<std::size_t>(length)); // the file grew since its size was read
    if (request.MethodType() == TMethodType::Head)
        response.SetContentLength(length); // the file closes when `file` goes
    else
        response.SetContentStream(
            std::make_unique<FileContentStream>(std::move(*file), offset, length, std::move(readAhead)));
    response.SetLastModified(std::chrono::time_point_cast<std::chrono::seconds>(lastWrite));
    response.SetContentType(std::move(mimeType));
}

} // namespace ostrel::web
