/*
 * Builds the header array for nghttp2 in two passes. Add first appends each name and value to one
 * string and notes their offsets; once that string is complete, Set turns the offsets into
 * pointers. The array therefore points into this object and holds only until the next Set.
 */
#include "http2/reply_fields.h"

#include "exchange/reply_head.h"
#include "exchange/server_variables.h"
#include "ops/http_date.h"

#include <boost/beast/core/string.hpp>

#include <array>
#include <string_view>

namespace ostrel::host {

namespace {

constexpr std::array<std::string_view, 6> kConnectionFields{"connection",        "keep-alive", "proxy-connection",
                                                            "transfer-encoding", "upgrade",    "te"};

// Ignores case, because the head's names are compared before Add lowers them.
bool ConnectionSpecific(std::string_view name) {
    for (const std::string_view field : kConnectionFields)
        if (boost::beast::iequals(name, field))
            return true;
    return false;
}

} // namespace

// Into an empty text_, ":status" and "200" give offsets 0 and 7 with sizes 7 and 3; the next name
// starts at 10. Lowering runs before the value is appended, so values keep their case.
void Http2ReplyFields::Add(std::string_view name, std::string_view value, bool lowerName) {
    const std::size_t at = text_.size();
    text_ += name;
    if (lowerName)
        for (std::size_t i = at; i < text_.size(); ++i)
            if (text_[i] >= 'A' && text_[i] <= 'Z')
                text_[i] = static_cast<char>(text_[i] - 'A' + 'a');
    text_ += value;
    spans_.push_back({at, name.size(), at + name.size(), value.size()});
}

void Http2ReplyFields::Set(const ReplyHead &head) {
    text_.clear();
    spans_.clear();
    const std::string status = std::to_string(head.status);
    // Goes first because HTTP/2 requires pseudo-fields ahead of the regular ones.
    Add(":status", status);
    if (!head.date)
        Add("date", HttpDateNow());
    if (!head.server)
        Add("server", kServerSoftware);
    // The fields were checked as header lines, each ending in CRLF.
    std::string_view lines = head.fields;
    while (!lines.empty()) {
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        // A last line without CRLF is taken whole and ends the loop.
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        if (!ConnectionSpecific(name))
            Add(name, TrimOws(line.substr(colon + 1)), true);
    }
    // Pointers only once the text no longer moves.
    fields_.clear();
    fields_.reserve(spans_.size());
    auto *base = reinterpret_cast<std::uint8_t *>(text_.data());
    for (const Field &span : spans_)
        fields_.push_back(
            nghttp2_nv{base + span.name, base + span.value, span.nameSize, span.valueSize, NGHTTP2_NV_FLAG_NONE});
}

} // namespace ostrel::host
