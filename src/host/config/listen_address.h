#pragma once
// The address the server listens on, as written on the command line:
// "ADDR:PORT" for IPv4 or a host name, "[ADDR]:PORT" for IPv6.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::host {

struct ListenAddress {
    std::string host; // without brackets
    std::uint16_t port = 0;
};

std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// What to bind for it: the address, or each address that the host name
// resolves to (localhost: 127.0.0.1 and ::1 where the machine has IPv6).
// Throws std::runtime_error naming the address and the resolver's reason.
std::vector<boost::asio::ip::tcp::endpoint> ResolveListenAddress(const ListenAddress &address);

// "127.0.0.1:8080" or "[::1]:8080": the authority part of a URL.
std::string FormatAuthority(std::string_view host, std::uint16_t port);

} // namespace ostrel::host
