#pragma once
// Checks on a parsed request head that the HTTP parser leaves to the
// server. Boost.Beast 1.74 accepts several heads that must be refused:
// a Transfer-Encoding whose last coding is not chunked (it then reads the
// request as bodiless and the body as a second, smuggled request), any
// Transfer-Encoding on HTTP/1.0, obs-folded lines, HTTP/1.1 without Host,
// and a raw backslash in the target (checked with the target).

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <string_view>

namespace ostrel::host {

struct HeadLimits {
    std::size_t maxUrlBytes = 4096;
    std::size_t maxQueryBytes = 2048;
    std::size_t maxHeaderFields = 100;
};

// 0 when the head may be served, else the status to refuse it with.
unsigned CheckRequestHead(unsigned version, std::string_view target, std::string_view query,
                          const boost::beast::http::fields &fields, const HeadLimits &limits);

// 0, 400 (chunked not last, repeated, or an empty list) or 501 (a coding the
// server cannot decode) for the joined Transfer-Encoding values.
unsigned CheckTransferCodings(const boost::beast::http::fields &fields);

// True when a line of raw head bytes (the whole head, or a run of whole
// lines of it) continues the line before it (obs-fold).
bool HasObsFold(std::string_view rawHead);

} // namespace ostrel::host
