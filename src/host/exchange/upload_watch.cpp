/*
 * Tells image uploads by method and route, and a stored one by comparing the reply with the one
 * success envelope. UploadWatch expects Begin, then Body for each piece in order, then Finish;
 * bytes given while it is idle are ignored.
 */
#include "exchange/upload_watch.h"

#include "exchange/request_target.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>

namespace ostrel::host {
namespace {

constexpr std::array<std::string_view, 4> kUploadSegments{"datasnap", "rest", "TOstrelHelper", "UploadImage"};

} // namespace

bool IsImageUpload(boost::beast::http::verb method, std::string_view decodedPath, std::string_view scriptName) {
    if (method != boost::beast::http::verb::post)
        return false;
    const Route route = RouteRequest(decodedPath, scriptName);
    if (route.kind != RouteKind::Extension)
        return false;
    std::string_view rest = route.pathInfo;
    // Each round takes one "/" and one segment, so a doubled slash leaves an empty segment and
    // fails.
    for (const std::string_view segment : kUploadSegments) {
        if (!rest.starts_with('/'))
            return false;
        rest.remove_prefix(1);
        // The last segment may have no slash after it; min then turns npos into the remaining
        // length.
        const auto end = std::min(rest.find('/'), rest.size());
        if (!boost::beast::iequals(rest.substr(0, end), segment))
            return false;
        rest.remove_prefix(end);
    }
    return rest.empty() || rest == "/";
}

void UploadWatch::Body(const void *data, std::size_t size) noexcept {
    if (!active_)
        return;
    // Keeps no more bytes than the envelope has, while total_ counts them all: a longer reply that
    // merely begins with the envelope fails in Finish.
    const std::size_t room = first_.size() - seen_;
    const std::size_t take = std::min(room, size);
    std::memcpy(first_.data() + seen_, data, take);
    seen_ += take;
    total_ += size;
}

bool UploadWatch::Finish(unsigned status) noexcept {
    active_ = false;
    return status == 200 && total_ == kUploadStoredReply.size() &&
           std::string_view(first_.data(), seen_) == kUploadStoredReply;
}

} // namespace ostrel::host
