#include "app/upload_session.h"
#include "directory_exists.h"

#include <platform/ascii_case.h>
#include <platform/code_page.h>

namespace ostrel::app {
namespace {

// Every occurrence, left to right, not overlapping; the inserted text is not
// searched again.
std::u16string ReplaceAll(std::u16string_view text, std::u16string_view pattern, std::u16string_view replacement,
                          bool ignoreCase) {
    std::u16string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::u16string_view rest = text.substr(i);
        if (ignoreCase ? platform::AsciiStartsWith(rest, pattern) : rest.starts_with(pattern)) {
            result += replacement;
            i += pattern.size();
        } else {
            result += text[i++];
        }
    }
    return result;
}

bool IsNameSeparator(char16_t c) {
    return c == u'\\' || c == u'/' || c == u':';
}

void AppendHex4(std::u16string &out, char16_t c) {
    constexpr char16_t digits[] = u"0123456789ABCDEF";
    out += u"\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(c >> shift) & 0xF];
}

} // namespace

std::u16string SessionPathOf(std::u16string_view dllPath, std::u16string_view sessionId) {
    const std::u16string plainPath = ReplaceAll(dllPath, u"\\\\?\\", u"", false);
    std::u16string sessionFolder = u"MobileLog";
    sessionFolder += kPathSeparator;
    sessionFolder += sessionId;
    return ReplaceAll(plainPath, u"OstrelHelper.dll", sessionFolder, true);
}

bool IsPlainFolderName(std::u16string_view sessionId) {
    if (sessionId.empty() || sessionId == u"." || sessionId == u"..")
        return false;
    // The system reads a path only up to a zero character, so a session id
    // such as "..\0" would name the folder above.
    for (const char16_t c : sessionId)
        if (IsNameSeparator(c) || c == u'\0')
            return false;
    return true;
}

bool SessionFolderPresent(std::u16string_view sessionId, std::u16string_view sessionPath) {
    return IsPlainFolderName(sessionId) && DirectoryExists(platform::Utf16ToUtf8(sessionPath));
}

std::u16string LastNameComponent(std::u16string_view fileName) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < fileName.size(); ++i)
        if (IsNameSeparator(fileName[i]))
            start = i + 1;
    return std::u16string(fileName.substr(start));
}

std::u16string ImagePathIn(std::u16string_view sessionPath, std::u16string_view fileName) {
    std::u16string path(sessionPath);
    path += kPathSeparator;
    path += LastNameComponent(fileName);
    return path;
}

std::u16string InvalidSessionReply(std::u16string_view sessionPath) {
    std::u16string reply = u"{\"error\":\"Invalid sessionid.";
    for (const char16_t c : sessionPath) {
        switch (c) {
        case u'"':
            reply += u"\\\"";
            break;
        case u'\\':
            reply += u"\\\\";
            break;
        case u'\b':
            reply += u"\\b";
            break;
        case u'\f':
            reply += u"\\f";
            break;
        case u'\n':
            reply += u"\\n";
            break;
        case u'\r':
            reply += u"\\r";
            break;
        case u'\t':
            reply += u"\\t";
            break;
        default:
            if (c < 0x20)
                AppendHex4(reply, c);
            else
                reply += c;
        }
    }
    reply += u"\"}";
    return reply;
}

} // namespace ostrel::app
