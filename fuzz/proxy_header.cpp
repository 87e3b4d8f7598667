// The PROXY protocol header a trusted balancer sends first. A complete
// header lies within the input and the longest header allowed, does not
// depend on the bytes after it, and names a client address that parses; an
// input still undecided is shorter than the longest header.

#include "fuzz_input.h"

#include <transport/proxy_header.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::host;
    const std::string_view bytes = ostrel::fuzz::Bytes(data, size);
    const ProxyHeader header = ParseProxyHeader(bytes);
    switch (header.status) {
    case ProxyHeader::Status::NeedMore:
        if (size >= kMaxProxyV2Bytes)
            std::abort();
        return 0;
    case ProxyHeader::Status::Invalid:
        return 0;
    case ProxyHeader::Status::Complete:
        break;
    }
    if (header.length == 0 || header.length > size || header.length > kMaxProxyV2Bytes)
        std::abort();
    const ProxyHeader alone = ParseProxyHeader(bytes.substr(0, header.length));
    if (alone.status != ProxyHeader::Status::Complete || alone.length != header.length ||
        alone.client.has_value() != header.client.has_value())
        std::abort();
    if (ParseProxyHeader(bytes.substr(0, header.length - 1)).status != ProxyHeader::Status::NeedMore)
        std::abort();
    if (header.client) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(header.client->address, ec);
        if (ec || address.to_string() != header.client->address || alone.client->address != header.client->address ||
            alone.client->port != header.client->port)
            std::abort();
    }
    return 0;
}
