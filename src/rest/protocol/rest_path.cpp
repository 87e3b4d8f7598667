#include "rest/protocol/rest_path.h"

#include "rest/protocol/rest_ascii.h"
#include "rest/protocol/rest_errors.h"

#include <platform/code_page.h>

#include <algorithm>

namespace ostrel::rest {
namespace {

// Splits off the first segment: after an optional leading "/", up to the next
// "/" or "?" or the end. Returns the segment; `rest` gets what follows it.
std::string_view FirstSegment(std::string_view path, std::string_view &rest) {
    std::size_t start = !path.empty() && path.front() == '/' ? 1 : 0;
    std::size_t end = path.find_first_of("/?", start);
    if (end == std::string_view::npos)
        end = path.size();
    rest = path.substr(end);
    return path.substr(start, end - start);
}

// Reads `count` hex digits at `at`; -1 when they are not all there.
long HexNumber(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return -1;
    long value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int digit = HexDigitValue(text[at + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

[[noreturn]] void BadSegment(std::string_view segment) {
    throw EDSRESTException(u"Invalid escape sequence in request path segment " + platform::AnsiToUtf16(segment));
}

// Appends `bytes` read as UTF-8; false when they are not well-formed UTF-8.
bool AppendUtf8(std::u16string &out, std::string_view bytes) {
    if (bytes.empty())
        return true;
    std::u16string text = platform::Utf8ToUtf16(bytes);
    // The converter replaces malformed input, so a faithful round trip is
    // the proof that the bytes were UTF-8.
    if (platform::Utf16ToUtf8(text) != bytes)
        return false;
    out += text;
    return true;
}

} // namespace

TDSRESTContextCheck CheckRESTContext(std::string_view rawPathInfo, std::string_view dsContext,
                                     std::string_view restContext) {
    TDSRESTContextCheck check;
    std::string_view afterDatasnap;
    if (!AsciiSameText(FirstSegment(rawPathInfo, afterDatasnap), dsContext))
        return check;
    check.AfterDatasnap = afterDatasnap;
    std::string_view restPath;
    if (!AsciiSameText(FirstSegment(afterDatasnap, restPath), restContext)) {
        check.Result = TDSRESTContextCheck::Outcome::NotRest;
        return check;
    }
    check.Result = TDSRESTContextCheck::Outcome::Rest;
    check.RestPath = restPath;
    return check;
}

std::vector<std::string_view> SplitRESTPath(std::string_view restPath) {
    std::vector<std::string_view> segments;
    if (!restPath.empty() && restPath.front() == '/')
        restPath.remove_prefix(1);
    if (restPath.empty())
        return segments; // "" and "/"
    // A trailing "/" adds no segment: "//" holds one empty segment.
    if (restPath.back() == '/')
        restPath.remove_suffix(1);
    segments.reserve(static_cast<std::size_t>(std::count(restPath.begin(), restPath.end(), '/')) + 1);
    std::size_t start = 0;
    while (true) {
        std::size_t slash = restPath.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(restPath.substr(start));
            return segments;
        }
        segments.push_back(restPath.substr(start, slash - start));
        start = slash + 1;
    }
}

std::u16string DecodePathSegment(std::string_view segment) {
    if (segment.find('%') == std::string_view::npos)
        return platform::AnsiToUtf16(segment);
    std::u16string out;
    std::string bytes;
    for (std::size_t i = 0; i < segment.size();) {
        const char c = segment[i];
        if (c != '%') {
            bytes.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < segment.size() && (segment[i + 1] == 'u' || segment[i + 1] == 'U')) {
            long unit = HexNumber(segment, i + 2, 4);
            if (unit < 0)
                BadSegment(segment);
            if (!AppendUtf8(out, bytes))
                BadSegment(segment);
            bytes.clear();
            out.push_back(static_cast<char16_t>(unit));
            i += 6;
            continue;
        }
        long byte = HexNumber(segment, i + 1, 2);
        if (byte < 0)
            BadSegment(segment);
        bytes.push_back(static_cast<char>(byte));
        i += 3;
    }
    if (!AppendUtf8(out, bytes))
        BadSegment(segment);
    return out;
}

} // namespace ostrel::rest
