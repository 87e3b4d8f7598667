#include "rest/protocol/rest_json_text.h"

namespace ostrel::rest {

void AppendJsonString(std::string &out, std::u16string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    for (char16_t c : text) {
        switch (c) {
        case u'"':
            out += "\\\"";
            continue;
        case u'\\':
            out += "\\\\";
            continue;
        case u'/':
            out += "\\/";
            continue;
        case u'\b':
            out += "\\b";
            continue;
        case u'\t':
            out += "\\t";
            continue;
        case u'\n':
            out += "\\n";
            continue;
        case u'\f':
            out += "\\f";
            continue;
        case u'\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        // "<", ">" and "&" as escapes too: the same value for every JSON
        // reader, and no markup for one that takes the reply for HTML.
        if (c < 32 || c > 127 || c == u'<' || c == u'>' || c == u'&') {
            const char escape[6] = {
                '\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

std::string JsonString(std::u16string_view text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

std::string ResultEnvelope(std::string_view resultJson) {
    std::string out;
    out.reserve(resultJson.size() + 13);
    out += "{\"result\":[";
    out += resultJson;
    out += "]}";
    return out;
}

std::string ErrorReply(std::u16string_view message) {
    std::string out = "{\"error\":";
    AppendJsonString(out, message);
    out += '}';
    return out;
}

std::string_view SessionExpiredBody() {
    return "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session ID\"}";
}

} // namespace ostrel::rest
