#include "config/listen_address.h"

#include <charconv>

namespace ostrel::host {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress result;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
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
    if (ec != std::errc{} || end != portText.data() + portText.size() || value > 65535)
        return std::nullopt;
    result.port = static_cast<std::uint16_t>(value);
    return result;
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
