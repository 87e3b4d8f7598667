#pragma once
// A range of peer addresses as written on the command line: "10.0.0.0/8",
// "2001:db8::/32", or a single address.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::host {

struct AddressRange {
    boost::asio::ip::address network; // host bits cleared
    unsigned prefixLength = 0;
};

std::optional<AddressRange> ParseAddressRange(std::string_view text);

// An IPv4 address seen through IPv6 (::ffff:a.b.c.d) as that IPv4 address;
// any other address as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address &address);

// An IPv4 peer seen through an IPv6 socket counts as the IPv4 address.
bool InRange(const AddressRange &range, const boost::asio::ip::address &peer);
bool InAnyRange(const std::vector<AddressRange> &ranges, const boost::asio::ip::address &peer);

} // namespace ostrel::host
