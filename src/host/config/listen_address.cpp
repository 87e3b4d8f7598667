/*
 * Reads a listen address, turns it into the endpoints to bind and writes a host and port back as
 * the authority of a URL. Parsing only splits the text and checks the port; a host that means
 * nothing comes to light in ResolveListenAddress, as an exception. Brackets are dropped on reading
 * and put back by FormatAuthority for a host that holds a colon.
 */
#include "config/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrel::host {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress result;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The size is tested before the index, so "[::1]" is refused without reading past its end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        result.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        result.host = std::string(text.substr(0, colon));
        // An unbracketed IPv6 address would be ambiguous.
        if (result.host.find(':') != std::string::npos)
            return std::nullopt;
        portText = text.substr(colon + 1);
    }
    if (result.host.empty() || portText.empty())
        return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The end test refuses "80x", and the wider type lets 65536 be read and refused instead of
    // wrapping to 0. Port 0 passes.
    if (ec != std::errc{} || end != portText.data() + portText.size() || value > 65535)
        return std::nullopt;
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

std::vector<boost::asio::ip::tcp::endpoint> ResolveListenAddress(const ListenAddress &address) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    // A literal address needs no resolver, and AI_ADDRCONFIG has no say in it.
    const ip::address numeric = ip::make_address(address.host, ec);
    if (!ec)
        return {ip::tcp::endpoint(numeric, address.port)};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Only the families the machine has an address of: no ::1 to fail on
    // where IPv6 is off.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    if (const int error = getaddrinfo(address.host.c_str(), nullptr, &hints, &found); error != 0)
        throw std::runtime_error("cannot resolve " + address.host + ": " + gai_strerror(error));
    // Frees the list on each way out, exceptions included.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    std::vector<ip::tcp::endpoint> endpoints;
    for (const addrinfo *at = found; at; at = at->ai_next) {
        ip::tcp::endpoint endpoint;
        if (at->ai_addrlen > endpoint.capacity())
            continue;
        std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
        endpoint.resize(at->ai_addrlen);
        // Comes after the copy, since the family in the copied bytes decides where the port is
        // written. The resolver was given no service, so it has filled in none.
        endpoint.port(address.port);
        // A resolver may list an address twice, and binding it a second time would fail.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
            endpoints.push_back(endpoint);
    }
    if (endpoints.empty())
        throw std::runtime_error("cannot resolve " + address.host + ": no address");
    return endpoints;
}

std::string FormatAuthority(std::string_view host, std::uint16_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

} // namespace ostrel::host
