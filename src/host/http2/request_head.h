#pragma once
// A request's head as HTTP/2 brings it, one header field at a time
// (libnghttp2 has checked the pseudo-fields, the names and values, and that
// no field belongs to one HTTP/1.1 connection), and what the exchange's
// request takes of it: what HTTP/1.1 would have given the extension. The
// method and target come from the pseudo-fields, Host from :authority
// where the request has none, and cookie crumbs are joined into one field.
// Every limit of an HTTP/1.1 head holds (its size as text, the count of its
// fields, the target, the query, the body's announced length), and HTTP/2's
// own header list size. Runs on the connection's network thread.

#include "config/settings.h"
#include "exchange/exchange.h"

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host {

class Http2RequestHead {
public:
    explicit Http2RequestHead(const Settings &settings) noexcept : settings_(settings) {}

    // One field of the header block, in order. Past a limit the rest is
    // not kept, only counted, and Finish refuses the request.
    void Add(std::string_view name, std::string_view value);
    // Once the block has ended: fills the exchange's request, which points
    // into this head from then on. 0, or the status to refuse it with.
    unsigned Finish(Exchange &exchange);

    std::optional<std::uint64_t> ContentLength() const noexcept { return contentLength_; }
    bool ExpectsContinue() const noexcept { return expectsContinue_; }

private:
    void Keep(std::string_view name, std::string_view value);

    const Settings &settings_;
    std::string method_;
    std::string path_;
    std::string cookie_; // the crumbs, joined with "; "
    boost::beast::http::fields fields_;
    std::string_view host_; // the Host field as kept (from :authority or the request)
    bool authority_ = false;
    std::optional<std::uint64_t> contentLength_;
    bool expectsContinue_ = false;
    std::size_t fieldCount_ = 0;
    std::size_t textBytes_ = 0; // as an HTTP/1.1 head would be
    std::size_t listBytes_ = 0; // as HTTP/2 counts the header list
    unsigned problem_ = 0;
};

} // namespace ostrel::host
