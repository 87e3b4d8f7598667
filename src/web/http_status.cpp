#include "web/http_status.h"

namespace ostrel::web {

std::u16string_view StandardReasonPhrase(int statusCode) noexcept {
    switch (statusCode) {
    case 100:
        return u"Continue";
    case 101:
        return u"Switching Protocols";
    case 200:
        return u"OK";
    case 201:
        return u"Created";
    case 202:
        return u"Accepted";
    case 203:
        return u"Non-Authoritative Information";
    case 204:
        return u"No Content";
    case 205:
        return u"Reset Content";
    case 206:
        return u"Partial Content";
    case 300:
        return u"Multiple Choices";
    case 301:
        return u"Moved Permanently";
    case 302:
        return u"Found";
    case 303:
        return u"See Other";
    case 304:
        return u"Not Modified";
    case 305:
        return u"Use Proxy";
    case 307:
        return u"Temporary Redirect";
    case 308:
        return u"Permanent Redirect";
    case 400:
        return u"Bad Request";
    case 401:
        return u"Unauthorized";
    case 402:
        return u"Payment Required";
    case 403:
        return u"Forbidden";
    case 404:
        return u"Not Found";
    case 405:
        return u"Method Not Allowed";
    case 406:
        return u"Not Acceptable";
    case 407:
        return u"Proxy Authentication Required";
    case 408:
        return u"Request Timeout";
    case 409:
        return u"Conflict";
    case 410:
        return u"Gone";
    case 411:
        return u"Length Required";
    case 412:
        return u"Precondition Failed";
    case 413:
        return u"Payload Too Large";
    case 414:
        return u"URI Too Long";
    case 415:
        return u"Unsupported Media Type";
    case 416:
        return u"Range Not Satisfiable";
    case 417:
        return u"Expectation Failed";
    case 423:
        return u"Locked";
    case 426:
        return u"Upgrade Required";
    case 429:
        return u"Too Many Requests";
    case 500:
        return u"Internal Server Error";
    case 501:
        return u"Not Implemented";
    case 502:
        return u"Bad Gateway";
    case 503:
        return u"Service Unavailable";
    case 504:
        return u"Gateway Timeout";
    case 505:
        return u"HTTP Version Not Supported";
    case 507:
        return u"Insufficient Storage";
    default:
        return u"";
    }
}

} // namespace ostrel::web
