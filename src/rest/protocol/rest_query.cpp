#include "rest/protocol/rest_query.h"

#include "rest/protocol/rest_ascii.h"

namespace ostrel::rest {
namespace {

// Form decoding; a "%" that starts no escape stands for itself.
std::string DecodeFormText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
                   HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

TDSQueryFields ParseQueryFields(std::string_view query) {
    TDSQueryFields fields;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (field.empty())
            continue;
        std::size_t eq = field.find('=');
        std::string_view name = field.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
        fields.emplace_back(DecodeFormText(name), DecodeFormText(value));
    }
    return fields;
}

bool IsSessionIdField(std::string_view name) {
    return AsciiSameText(name, "SESSIONID") || AsciiSameText(name, "SID");
}

std::optional<std::string> SessionIdFromPragma(std::string_view pragma) {
    std::size_t at = 0;
    while (at < pragma.size()) {
        std::size_t end = pragma.find_first_of(", ", at);
        if (end == std::string_view::npos)
            end = pragma.size();
        std::string_view entry = pragma.substr(at, end - at);
        at = end + 1;
        std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos && entry.substr(0, eq) == "dssession")
            return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}

bool ResultFilterRejects(std::string_view name, std::string_view value) {
    // The "json" filter chooses how table results are written; it takes a
    // boolean and changes nothing for text results.
    if (AsciiSameText(name, "JSON"))
        return !(value.empty() || AsciiSameText(value, "TRUE") || AsciiSameText(value, "FALSE"));
    return false;
}

} // namespace ostrel::rest
