/*
 * Decides whether a request head is acceptable and with which status to refuse it, keeping no
 * state between calls. CheckRequestHead works on parsed fields and hands a lone Transfer-Encoding
 * to CheckTransferCodings; HasObsFold needs the raw bytes, since it looks at how lines begin.
 */
#include "http1/request_checks.h"

#include "exchange/reply_head.h"

#include <boost/beast/core/string.hpp>

namespace ostrel::host {
namespace http = boost::beast::http;

namespace {

bool IsKnownCompression(std::string_view coding) {
    using boost::beast::iequals;
    return iequals(coding, "gzip") || iequals(coding, "x-gzip") || iequals(coding, "deflate") ||
           iequals(coding, "compress") || iequals(coding, "x-compress");
}

} // namespace

// Treats repeated fields as one list, in order, and judges it after the last item. "gzip, chunked"
// gives 501, "gzip" alone 400 because chunked is not last, "chunked, chunked" 400, and an unknown
// coding 501 wherever it stands.
unsigned CheckTransferCodings(const http::fields &fields) {
    using boost::beast::iequals;
    std::size_t codings = 0;
    std::size_t chunkedCount = 0;
    bool lastIsChunked = false;
    bool unknown = false;
    bool compression = false;
    const auto range = fields.equal_range(http::field::transfer_encoding);
    for (auto field = range.first; field != range.second; ++field) {
        std::string_view list = field->value();
        while (true) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            // Parameters of a coding do not change what it is.
            item = TrimOws(item.substr(0, item.find(';')));
            // Empty items are skipped, so ", chunked" counts as one coding.
            if (!item.empty()) {
                ++codings;
                // Overwritten by each item, so after the loops it speaks for the last one.
                lastIsChunked = iequals(item, "chunked");
                if (lastIsChunked)
                    ++chunkedCount;
                else if (IsKnownCompression(item))
                    compression = true;
                else
                    unknown = true;
            }
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    if (unknown)
        return 501;
    if (codings == 0 || !lastIsChunked || chunkedCount > 1)
        return 400;
    if (compression)
        return 501;
    return 0;
}

unsigned CheckRequestHead(unsigned version, std::string_view target, std::string_view query, const http::fields &fields,
                          const HeadLimits &limits) {
    if (version != 10 && version != 11)
        return 505;
    if (target.size() > limits.maxUrlBytes || query.size() > limits.maxQueryBytes)
        return 414;
    // Each field line counts, repeated names included.
    std::size_t count = 0;
    std::size_t hosts = 0;
    bool transferEncoding = false;
    bool contentLength = false;
    for (const auto &field : fields) {
        ++count;
        switch (field.name()) {
        case http::field::host:
            ++hosts;
            break;
        case http::field::transfer_encoding:
            transferEncoding = true;
            break;
        case http::field::content_length:
            contentLength = true;
            break;
        default:
            break;
        }
    }
    if (count > limits.maxHeaderFields)
        return 431;
    // HTTP/1.0 may leave Host out, but neither version may send it twice.
    if ((version == 11 && hosts == 0) || hosts > 1)
        return 400;
    if (transferEncoding) {
        // With both fields present the body's length would be ambiguous, so the head is refused
        // before the codings are looked at.
        if (version == 10 || contentLength)
            return 400;
        return CheckTransferCodings(fields);
    }
    return 0;
}

bool HasObsFold(std::string_view rawHead) {
    const auto firstLineEnd = rawHead.find("\r\n");
    if (firstLineEnd == std::string_view::npos)
        return false;
    // at stands on a line end and at + 2 on the first byte of the next line. In "GET /
    // HTTP/1.1\r\nA: b\r\n c" it goes from 14, where 'A' follows, to 20, where the space at 22
    // shows a fold. The bound ends the loop when nothing follows the line end.
    for (std::size_t at = firstLineEnd; at + 2 < rawHead.size();) {
        const char next = rawHead[at + 2];
        if (next == ' ' || next == '\t')
            return true;
        if (next == '\r')
            return false; // the empty line that ends the head
        at = rawHead.find("\r\n", at + 2);
        if (at == std::string_view::npos)
            return false;
    }
    return false;
}

} // namespace ostrel::host
