#pragma once
// Replies that may repeat what a client sent (uploaded files, REST results,
// error pages): a browser must neither read them as another type than the
// one named nor run them as a page of this site.

#include <string_view>

namespace ostrel::web {

class TISAPIResponse;

// The same two headers for a header block written by hand.
inline constexpr std::string_view kInertHeaderLines =
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";

void MarkInert(TISAPIResponse &response);

} // namespace ostrel::web
