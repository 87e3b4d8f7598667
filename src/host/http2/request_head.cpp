#include "http2/request_head.h"

#include <boost/beast/core/string.hpp>

#include <charconv>

namespace ostrel::host {

namespace http = boost::beast::http;

namespace {

// What HTTP/2 counts for each field beside its name and value.
constexpr std::size_t kFieldOverhead = 32;
// What HTTP/1.1 text adds to a field: ": " and CRLF.
constexpr std::size_t kFieldText = 4;
// "METHOD SP target SP HTTP/1.1 CRLF" and the empty line.
constexpr std::size_t kRequestLineText = 12 + 2;

} // namespace

void Http2RequestHead::Add(std::string_view name, std::string_view value) {
    listBytes_ += name.size() + value.size() + kFieldOverhead;
    if (listBytes_ > settings_.http2HeaderListBytes && problem_ == 0)
        problem_ = 431;
    if (problem_ != 0)
        return;
    if (name.starts_with(':')) {
        if (name == ":method") {
            method_.assign(value);
            textBytes_ += value.size();
        } else if (name == ":path") {
            path_.assign(value);
            textBytes_ += value.size();
        } else if (name == ":authority") {
            authority_ = true;
            Keep("host", value);
        }
        return;
    }
    if (name == "cookie") {
        // Crumbs of one field (RFC 9113, 8.2.3), counted as the field they make.
        textBytes_ += value.size() + (cookie_.empty() ? std::string_view("cookie").size() + kFieldText : 2);
        if (!cookie_.empty())
            cookie_ += "; ";
        cookie_ += value;
        return;
    }
    if (name == "host") {
        // :authority gave it already; another one is a second Host.
        if (authority_ && value == host_)
            return;
        if (!host_.empty()) {
            problem_ = 400;
            return;
        }
    }
    Keep(name, value);
}

void Http2RequestHead::Keep(std::string_view name, std::string_view value) {
    ++fieldCount_;
    textBytes_ += name.size() + value.size() + kFieldText;
    if (textBytes_ + kRequestLineText > settings_.maxHeadBytes) {
        problem_ = 431;
        return;
    }
    if (name == "content-length") {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc{} || end != value.data() + value.size() || (contentLength_ && *contentLength_ != length)) {
            problem_ = 400;
            return;
        }
        contentLength_ = length;
    } else if (name == "expect") {
        expectsContinue_ = boost::beast::iequals(value, "100-continue");
    }
    fields_.insert(name, value);
    if (name == "host")
        host_ = std::prev(fields_.end())->value();
}

unsigned Http2RequestHead::Finish(Exchange &exchange) {
    if (problem_ == 0 && !cookie_.empty()) {
        ++fieldCount_;
        fields_.insert(http::field::cookie, cookie_);
    }
    RequestFacts &facts = exchange.Request();
    exchange.Arrived();
    facts.method = method_;
    facts.version = 20;
    facts.fields = &fields_;
    // A target too long is that, whatever else is too large.
    if (exchange.SetTarget(path_) != TargetProblem::None)
        return 400;
    if (path_.size() > settings_.maxUrlBytes || facts.query.size() > settings_.maxQueryBytes)
        return 414;
    if (problem_ != 0)
        return problem_;
    if (fieldCount_ > settings_.maxHeaderFields)
        return 431;
    if (host_.empty())
        return 400;
    if (exchange.DecodeTarget() != TargetProblem::None)
        return 400;
    if (contentLength_ && *contentLength_ > settings_.maxBodyBytes)
        return 413;
    return 0;
}

} // namespace ostrel::host
