/*
 * Recognises a PROXY header at the start of a byte run and turns it into a status, a length to
 * skip and, where one is named, a client. ParseProxyHeader picks the text or binary parser by the
 * first byte, and both work on the whole prefix again at each call, keeping nothing between calls.
 * Bytes that can still grow into a header give NeedMore; those that cannot give Invalid as early
 * as the checks allow. Only a Complete header has a length other than 0.
 */
#include "transport/proxy_header.h"

#include "config/address_range.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <charconv>

namespace ostrel::host {
namespace {

namespace ip = boost::asio::ip;
using Status = ProxyHeader::Status;

constexpr std::string_view kV1Prefix = "PROXY ";
// The length is given explicitly because the signature contains a zero byte, at which a plain C
// string would end.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedBytes = 16;

ProxyHeader Invalid() {
    return {Status::Invalid, 0, std::nullopt};
}
ProxyHeader NeedMore() {
    return {Status::NeedMore, 0, std::nullopt};
}

// True when `bytes` are a prefix of `whole` or begin with it.
bool AgreesWith(std::string_view bytes, std::string_view whole) {
    // Compares only the common length, so "PRO" agrees with "PROXY " while "POST" already fails at
    // its second byte.
    const std::size_t n = std::min(bytes.size(), whole.size());
    return bytes.substr(0, n) == whole.substr(0, n);
}

// Without another space the field is all of rest, and rest becomes empty. Further calls then
// return empty fields, which the address and port parsing reject, so missing fields need no check
// of their own.
std::string_view NextField(std::string_view &rest) {
    const auto space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return field;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    // Five digits at most keep the value far from overflowing unsigned. "0" passes, "080" does
    // not, and "65536" is stopped by the range check below.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n" or "PROXY UNKNOWN ...\r\n".
ProxyHeader ParseV1(std::string_view bytes) {
    // The search window includes the line end itself: a line whose "\r\n" is not complete within
    // 107 bytes is refused, whatever follows.
    const auto end = bytes.substr(0, kMaxProxyV1Bytes).find("\r\n");
    if (end == std::string_view::npos)
        return bytes.size() >= kMaxProxyV1Bytes ? Invalid() : NeedMore();
    std::string_view rest = bytes.substr(kV1Prefix.size(), end - kV1Prefix.size());
    const std::string_view family = NextField(rest);
    // Returned before the other fields are looked at, so anything may stand between UNKNOWN and
    // the line end. The length still covers the whole line: it ends 2 bytes after the position of
    // "\r\n".
    if (family == "UNKNOWN")
        return {Status::Complete, end + 2, std::nullopt};
    if (family != "TCP4" && family != "TCP6")
        return Invalid();
    const std::string_view source = NextField(rest);
    const std::string_view destination = NextField(rest);
    const std::string_view sourcePort = NextField(rest);
    const std::string_view destinationPort = NextField(rest);
    if (!rest.empty())
        return Invalid();
    // A scope (fe80::1%eth0) means a link of the balancer's machine, nothing
    // here.
    if (source.find('%') != std::string_view::npos || destination.find('%') != std::string_view::npos)
        return Invalid();
    boost::system::error_code ec, ecDestination;
    const auto address = ip::make_address(std::string(source), ec);
    const auto target = ip::make_address(std::string(destination), ecDestination);
    const auto port = ParsePort(sourcePort);
    if (ec || ecDestination || !port || !ParsePort(destinationPort))
        return Invalid();
    const bool v4 = family == "TCP4";
    // An IPv4-mapped address is written in IPv6 form, so it must come as TCP6; it becomes plain
    // IPv4 only in the result below.
    if (address.is_v4() != v4 || target.is_v4() != v4)
        return Invalid();
    return {Status::Complete, end + 2, ProxyClient{Unmapped(address).to_string(), *port}};
}

// The casts through unsigned char keep bytes from 0x80 up from turning negative: 0x01 0xBB gives
// 443. The caller must make sure that at + 1 is within bytes.
std::uint16_t BigEndian16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// After the addresses come TLVs (type, 16-bit length, value) to the end of
// the block; none of them matters here, but they must fit it exactly.
bool TlvsFit(std::string_view tlvs) {
    while (!tlvs.empty()) {
        if (tlvs.size() < 3)
            return false;
        const std::size_t length = BigEndian16(tlvs, 1);
        // Compared by subtraction after the 3-byte check, so nothing wraps. Five bytes left with a
        // length of 2 fit exactly; with a length of 3 they do not.
        if (tlvs.size() - 3 < length)
            return false;
        tlvs.remove_prefix(3 + length);
    }
    return true;
}

// The caller has matched the signature as far as bytes go. The fixed part is judged as soon as its
// 16 bytes are in, so a bad version or an oversized block is refused without waiting for the block
// to arrive.
ProxyHeader ParseV2(std::string_view bytes) {
    if (bytes.size() < kV2FixedBytes)
        return NeedMore();
    const unsigned versionCommand = static_cast<unsigned char>(bytes[12]);
    const unsigned familyTransport = static_cast<unsigned char>(bytes[13]);
    const std::size_t blockLength = BigEndian16(bytes, 14);
    const std::size_t total = kV2FixedBytes + blockLength;
    if (versionCommand >> 4 != 2)
        return Invalid();
    const unsigned command = versionCommand & 0xF;
    if (command > 1) // 0: LOCAL (the balancer's own connection), 1: PROXY
        return Invalid();
    const unsigned family = familyTransport >> 4;
    const unsigned transport = familyTransport & 0xF;
    if (family > 3 || transport > 2)
        return Invalid();
    if (total > kMaxProxyV2Bytes)
        return Invalid();

    // Address block sizes of UNSPEC, INET, INET6 and UNIX.
    constexpr std::array<std::size_t, 4> kAddressBytes{0, 12, 36, 216};
    const std::size_t addressBytes = kAddressBytes[family];
    // The block may be longer than its addresses, the rest being TLVs, but not shorter. This also
    // makes the fixed offsets read below valid: TCP over IPv4 needs 12 bytes, for a total of at
    // least 28.
    if (blockLength < addressBytes)
        return Invalid();
    if (bytes.size() < total)
        return NeedMore();
    const std::string_view block = bytes.substr(kV2FixedBytes, blockLength);
    if (!TlvsFit(block.substr(addressBytes)))
        return Invalid();

    ProxyHeader header{Status::Complete, total, std::nullopt};
    constexpr unsigned kStream = 1;
    // Still Complete with its full length, so that the caller can skip the header even though it
    // names no client.
    if (command == 0 || transport != kStream || (family != 1 && family != 2))
        return header;
    const auto *raw = reinterpret_cast<const unsigned char *>(block.data());
    if (family == 1) {
        ip::address_v4::bytes_type source;
        std::copy(raw, raw + 4, source.begin());
        // The IPv4 block holds two 4-byte addresses and then the ports, so the source port is at
        // 8; with two 16-byte addresses it is at 32.
        header.client = ProxyClient{ip::address_v4(source).to_string(), BigEndian16(block, 8)};
    } else {
        ip::address_v6::bytes_type source;
        std::copy(raw, raw + 16, source.begin());
        header.client = ProxyClient{Unmapped(ip::address_v6(source)).to_string(), BigEndian16(block, 32)};
    }
    return header;
}

} // namespace

ProxyHeader ParseProxyHeader(std::string_view bytes) {
    if (bytes.empty())
        return NeedMore();
    // The two forms differ in their first byte, 'P' against '\r', so one byte is enough to choose.
    // ParseV1 cuts off the prefix unchecked and therefore must not see fewer than its 6 bytes.
    if (bytes.front() == kV1Prefix.front()) {
        if (!AgreesWith(bytes, kV1Prefix))
            return Invalid();
        return bytes.size() < kV1Prefix.size() ? NeedMore() : ParseV1(bytes);
    }
    if (!AgreesWith(bytes, kV2Signature))
        return Invalid();
    return ParseV2(bytes);
}

} // namespace ostrel::host
