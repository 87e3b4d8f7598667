#pragma once
// Counts the extension's image uploads from what the host sees of them:
// the route of the request and the reply it got. The extension reports
// nothing of its own to the host, so an upload counts as stored when it
// was answered 200 with the success envelope, and as failed when it was
// answered anything else (an invalid session, a file that could not be
// written, a body the host refused as too large, a failed call).

#include <boost/beast/http/verb.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::host {

// The reply of an upload that stored its image.
inline constexpr std::string_view kUploadStoredReply = R"({"result":["{\"result\":\"success\"}"]})";

// POST to the upload method below the script name (the REST layer's path
// segments are matched without regard to ASCII case).
bool IsImageUpload(boost::beast::http::verb method, std::string_view decodedPath, std::string_view scriptName);

class UploadWatch {
public:
    void Begin(bool upload) noexcept {
        active_ = upload;
        seen_ = 0;
        total_ = 0;
    }
    bool Active() const noexcept { return active_; }
    // Reply body bytes as they go out (from the call's thread).
    void Body(const void *data, std::size_t size) noexcept;
    // Once the reply has gone; the watch is idle afterwards.
    bool Finish(unsigned status) noexcept;

private:
    bool active_ = false;
    std::array<char, kUploadStoredReply.size()> first_{};
    std::size_t seen_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace ostrel::host
