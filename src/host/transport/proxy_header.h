#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer sends
// ahead of the client's bytes, naming the client it accepted the
// connection from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host {

// The longest header accepted: a version 1 line is at most 107 bytes; a
// version 2 header is 16 bytes and a block of addresses and TLVs, which a
// balancer keeps to a few hundred bytes.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
inline constexpr std::size_t kMaxProxyV2Bytes = 4096;

struct ProxyClient {
    // As boost::asio formats it: "192.0.2.1", "2001:db8::1"; an IPv4 client
    // named in IPv6 form (::ffff:192.0.2.1) as IPv4.
    std::string address;
    std::uint16_t port = 0;
};

struct ProxyHeader {
    enum class Status { NeedMore, Invalid, Complete };
    Status status = Status::NeedMore;
    std::size_t length = 0; // bytes of the header, once complete
    // None for a header that names no TCP client (version 1 UNKNOWN, version
    // 2 LOCAL or a family other than TCP over IPv4/IPv6): the connection's
    // own addresses stand.
    std::optional<ProxyClient> client;
};

// Parses the header at the start of `bytes`, which may hold more after it.
ProxyHeader ParseProxyHeader(std::string_view bytes);

} // namespace ostrel::host
