#pragma once
// A reply's head as HTTP/2 header fields: :status, Date and Server unless
// the head has its own (as over HTTP/1.1), then the head's fields with their
// names in lower case, less those that speak of one HTTP/1.1 connection
// (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade, TE),
// which HTTP/2 forbids. A reply without a length is framed by its stream.

#include "exchange/reply_head.h"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::host {

class Http2ReplyFields {
public:
    void Set(const ReplyHead &head);

    const nghttp2_nv *Fields() const noexcept { return fields_.data(); }
    std::size_t Count() const noexcept { return fields_.size(); }

private:
    struct Field {
        std::size_t name, nameSize, value, valueSize; // into text_
    };
    void Add(std::string_view name, std::string_view value, bool lowerName = false);

    std::string text_;
    std::vector<Field> spans_;
    std::vector<nghttp2_nv> fields_;
};

} // namespace ostrel::host
