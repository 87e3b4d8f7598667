#include "config/address_range.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <charconv>
#include <string>

namespace ostrel::host {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    // Without a slash substr takes the whole text, and the full length stands for a single
    // address.
    const auto address = Unmapped(ip::make_address(std::string(text.substr(0, slash)), ec));
    if (ec)
        return std::nullopt;
    const unsigned maxLength = address.is_v4() ? 32 : 128;
    unsigned length = maxLength;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || length > maxLength)
            return std::nullopt;
    }
    if (address.is_v4())
        return AddressRange{ip::network_v4(address.to_v4(), length).network(), length};
    return AddressRange{ip::network_v6(address.to_v6(), length).network(), length};
}

bool InRange(const AddressRange &range, const ip::address &peer) {
    const auto address = Unmapped(peer);
    if (address.is_v4() != range.network.is_v4())
        return false;
    if (address.is_v4())
        return ip::network_v4(address.to_v4(), range.prefixLength).network() == range.network.to_v4();
    return ip::network_v6(address.to_v6(), range.prefixLength).network() == range.network.to_v6();
}

bool InAnyRange(const std::vector<AddressRange> &ranges, const ip::address &peer) {
    // An empty list matches no one.
    return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange &range) { return InRange(range, peer); });
}

} // namespace ostrel::host
