#pragma once
// What the server variables tell of a TLS connection.

#include <string_view>

namespace ostrel::host {

struct TlsFacts {
    unsigned keyBits = 0;       // of the cipher's secret key
    unsigned secretKeyBits = 0; // of the server certificate's private key
    std::string_view issuer;    // of the server certificate
    std::string_view subject;
};

} // namespace ostrel::host
