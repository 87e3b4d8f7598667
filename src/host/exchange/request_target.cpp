/*
 * Takes a request target apart and decides where it leads, in three steps the caller runs in
 * order: SplitRequestTarget cuts out the raw path and query, DecodePath turns the raw path into
 * plain bytes, and RouteRequest compares those bytes with the script name. Routing has to see the
 * decoded path, since an escape may spell a letter of the script name or a slash. No state is kept
 * between the steps. The views handed back point into the text passed in, so that text must
 * outlive them.
 */
#include "exchange/request_target.h"

namespace ostrel::host {
namespace {

// Changes A-Z only, whatever the locale; bytes of UTF-8 sequences pass through as they are.
char LowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    // Equal sizes also keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // No digit has this value, so callers test for a negative result before they do arithmetic
    // with it.
    return -1;
}

} // namespace

TargetProblem SplitRequestTarget(std::string_view target, SplitTarget &out) {
    // Looks at the whole target, so a backslash in the query is refused too, and ahead of any
    // fault of form.
    if (target.find('\\') != std::string_view::npos)
        return TargetProblem::Backslash;
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        // absolute-form: scheme "://" authority path
        const auto scheme = rest.find("://");
        // Refuses "*", an empty target and "://host/", none of which has a scheme name before the
        // separator.
        if (scheme == std::string_view::npos || scheme == 0)
            return TargetProblem::BadForm;
        const std::string_view name = rest.substr(0, scheme);
        if (!EqualsIgnoringCase(name, "http") && !EqualsIgnoringCase(name, "https"))
            return TargetProblem::BadForm;
        rest = rest.substr(scheme + 3);
        const auto slash = rest.find_first_of("/?");
        if (slash == std::string_view::npos || rest[slash] != '/')
            return TargetProblem::BadForm;
        rest = rest.substr(slash);
    }
    // The first "?" divides; later ones stay in the query. "/p?" and "/p" both give an empty
    // query.
    const auto question = rest.find('?');
    if (question == std::string_view::npos) {
        // out is filled before the check for "#" below, so it counts only when the result is None.
        out.path = rest;
        out.query = {};
    } else {
        out.path = rest.substr(0, question);
        out.query = rest.substr(question + 1);
    }
    // A fragment is never sent; one that is sent is malformed.
    if (rest.find('#') != std::string_view::npos)
        return TargetProblem::BadForm;
    return TargetProblem::None;
}

namespace {

// Reads "%uXXXX" (and a following "%uXXXX" low surrogate) at the start of
// `text`, appends the character as UTF-8; the count of characters read, or 0.
std::size_t AppendUtf16Escape(std::string_view text, std::string &out) {
    auto unitAt = [&](std::size_t at) -> long {
        // The size test comes first and covers all six characters, so the indexing below stays in
        // range. -1 cannot be mistaken for a unit, which is 0 to 0xFFFF.
        if (text.size() < at + 6 || text[at] != '%' || (text[at + 1] != 'u' && text[at + 1] != 'U'))
            return -1;
        long unit = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const int digit = HexValue(text[k]);
            if (digit < 0)
                return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    };
    long code = unitAt(0);
    std::size_t used = 6;
    // A low surrogate with no high one before it names no character.
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF))
        return 0;
    if (code >= 0xD800 && code <= 0xDBFF) {
        const long low = unitAt(6);
        if (low < 0xDC00 || low > 0xDFFF)
            return 0;
        // Each surrogate carries ten bits: "%uD83D%uDE00" gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        used = 12;
    }
    // The shortest UTF-8 form that holds the code: 0x20AC takes three bytes, E2 82 AC, and 0x1F600
    // takes four.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return used;
}

} // namespace

// One pass, so decoded text is not decoded again: "%2541" becomes "%41". On a problem out keeps
// what was decoded up to there.
TargetProblem DecodePath(std::string_view rawPath, std::string &out) {
    out.clear();
    out.reserve(rawPath.size());
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
        char c = rawPath[i];
        // "u" is no hex digit, so this form cannot clash with a two-digit escape.
        if (c == '%' && i + 1 < rawPath.size() && (rawPath[i + 1] == 'u' || rawPath[i + 1] == 'U')) {
            // %uXXXX names a UTF-16 code unit, as the original server accepted;
            // a surrogate pair is two of them. The path gets its UTF-8 bytes.
            const std::size_t used = AppendUtf16Escape(rawPath.substr(i), out);
            if (used == 0)
                return TargetProblem::BadEscape;
            // The last byte is enough to look at: in a longer UTF-8 sequence it is 0x80 or above,
            // so only a one-byte character can match.
            if (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')
                return TargetProblem::BadByte;
            // One less than was read, as the loop's own step adds the last.
            i += used - 1;
            continue;
        }
        if (c == '%') {
            if (i + 2 >= rawPath.size())
                return TargetProblem::BadEscape;
            const int high = HexValue(rawPath[i + 1]);
            const int low = HexValue(rawPath[i + 2]);
            if (high < 0 || low < 0)
                return TargetProblem::BadEscape;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Checked after decoding, so "%00" and a raw NUL are refused alike.
        if (c == '\0' || c == '\r' || c == '\n')
            return TargetProblem::BadByte;
        out += c;
    }
    return TargetProblem::None;
}

Route RouteRequest(std::string_view decodedPath, std::string_view scriptName) {
    Route route;
    // Comes before the prefix test, so "/" redirects whatever the script name is.
    if (decodedPath == "/") {
        route.kind = RouteKind::RootRedirect;
        return route;
    }
    if (decodedPath.size() < scriptName.size() ||
        !EqualsIgnoringCase(decodedPath.substr(0, scriptName.size()), scriptName))
        return route;
    // The prefix must end at a segment's end: with "/app", "/App/x" gives scriptName "/App" and
    // pathInfo "/x", while "/apple" is not found.
    if (decodedPath.size() > scriptName.size() && decodedPath[scriptName.size()] != '/')
        return route;
    route.kind = RouteKind::Extension;
    route.scriptName = decodedPath.substr(0, scriptName.size());
    route.pathInfo = decodedPath.substr(scriptName.size());
    return route;
}

} // namespace ostrel::host
