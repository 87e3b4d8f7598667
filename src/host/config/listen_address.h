#pragma once
// The address the server listens on, as written on the command line:
// "ADDR:PORT" for IPv4 or a host name, "[ADDR]:PORT" for IPv6.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host {

struct ListenAddress {
    std::string host; // without brackets
    std::uint16_t port = 0;
};

std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// "127.0.0.1:8080" or "[::1]:8080": the authority part of a URL.
std::string FormatAuthority(std::string_view host, std::uint16_t port);

} // namespace ostrel::host
