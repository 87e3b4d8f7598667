#pragma once
// The server variables an extension reads with GetServerVariable, computed
// on demand from the parsed request so that a request pays only for the
// variables it asks for.

#include "transport/tls_facts.h"

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::host {

struct RequestFacts {
    std::string_view method;
    std::string_view rawTarget;  // as sent, query included
    std::string_view query;      // raw, without "?"
    std::string_view scriptName; // decoded, in the request's letter case
    std::string_view pathInfo;   // decoded rest of the path
    std::string_view pathTranslated;
    unsigned version = 11; // 10, 11, or 20 for HTTP/2
    const boost::beast::http::fields *fields = nullptr;
    std::uint64_t contentLength = 0;
    std::string_view remoteAddr;
    std::uint16_t remotePort = 0;
    std::string_view localAddr;
    std::uint16_t localPort = 0;
    const TlsFacts *tls = nullptr; // none on a plain connection
};

inline constexpr std::string_view kServerSoftware = "ostrel-host/1.0";

// Appends the value of the named variable to out (cleared first); false when
// the server has no such variable. Names are matched without regard to case.
bool LookUpServerVariable(const RequestFacts &facts, std::string_view name, std::string &out);

// The value of a request header by name, several fields of one name joined
// with ", "; false when absent.
bool LookUpHeader(const boost::beast::http::fields &fields, std::string_view name, std::string &out);

} // namespace ostrel::host
