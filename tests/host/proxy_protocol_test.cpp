// The PROXY protocol: the header parser (both versions, whole and in pieces)
// and the peers trusted to send one.

#include "config/address_range.h"
#include "config/command_line.h"
#include "transport/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::host {
namespace {

using Status = ProxyHeader::Status;

// Builds a version 2 header: the 12-byte signature, the version and command byte, the family and
// transport byte, the block's length with its high byte first, then the block. The 12 bytes of
// kInet give the length bytes 00 0C and a header of 28 bytes. The length field has two bytes, so a
// block must stay below 65536 bytes. The first two arguments are not checked, which lets the cases
// build bad headers too.
std::string V2(unsigned char versionCommand, unsigned char familyTransport, const std::string &block) {
    // The explicit 12 is needed because the signature contains a null byte; without it the string
    // would end after four bytes.
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    out += static_cast<char>(versionCommand);
    out += static_cast<char>(familyTransport);
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xFF);
    return out + block;
}

// Takes ints so that values above 0x7F can be listed without a narrowing error; each is cast to
// one char.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// Source address, destination address, source port, destination port, with ports high byte first:
// 0xDC04 is 56324. The source is the client that the parser must report.
const std::string kInet = Bytes({192, 0, 2, 1, 198, 51, 100, 7, 0xDC, 0x04, 0x01, 0xBB});     // :56324 -> :443
const std::string kInet6 = Bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, //
                                  0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, //
                                  0x30, 0x39, 0x1F, 0x90});                                   // :12345 -> :8080
// ::ffff:9.9.9.9 -> ::1, as a balancer on a dual-stack socket names an IPv4 client.
const std::string kMapped6 = Bytes({0,    0,    0,    0,   0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 9, 9, 9, 9, //
                                    0,    0,    0,    0,   0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 1, //
                                    0x30, 0x39, 0x1F, 0x90});
// Two entries, each a type byte, a two-byte length and the value: 3 + 2 bytes for "h2" and 3 + 3
// for "abc", 11 bytes in all. A header with kInet and these is therefore 39 bytes long.
const std::string kTlvs = Bytes({0x01, 0x00, 0x02, 'h', '2', 0x05, 0x00, 0x03, 'a', 'b', 'c'});

// One input with the outcome expected for its full bytes. The length, address and port are
// compared only when the status is Complete, so the other rows leave them at zero or empty.
struct Case {
    const char *name;
    std::string bytes;
    Status status;
    // Counts the header alone: bytes that follow it, such as the start of a request, are not
    // included.
    std::size_t length;  // when complete
    std::string address; // empty: no client named
    std::uint16_t port;
};

// Shared by three tests: one parses each row whole, the others feed the prefixes of complete and
// of invalid rows. A new row therefore also has to hold when it is cut at any byte.
std::vector<Case> Cases() {
    const std::string v1Tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n";
    const std::string v1Tcp6 = "PROXY TCP6 2001:db8::1 ::1 12345 8080\r\n";
    // "PROXY UNKNOWN " has 14 bytes and the line end 2, so with kMaxProxyV1Bytes - 16 bytes of
    // filling the line is exactly as long as allowed. The row after it is 16 bytes over.
    const std::string v1Longest = "PROXY UNKNOWN " + std::string(kMaxProxyV1Bytes - 16, 'x') + "\r\n";
    // Complete rows with an empty address are well-formed headers that name no client: UNKNOWN,
    // LOCAL, an unspecified family, UDP and unix sockets. They must be consumed, not refused. The
    // size limit is tried on both sides: 12 address bytes, a 3-byte entry head and 0x0FE1 (4065)
    // bytes of value make a block of 4080, and 16 more make 4096; the next row has one byte more
    // and is invalid. The last row announces a block of 65535 bytes and must be refused from its
    // 16 fixed bytes, without waiting for the block.
    return {
        {"v1 TCP4", v1Tcp4 + "GET / HTTP/1.1\r\n", Status::Complete, v1Tcp4.size(), "192.0.2.1", 56324},
        {"v1 TCP6", v1Tcp6, Status::Complete, v1Tcp6.size(), "2001:db8::1", 12345},
        {"v1 TCP6 loopback", "PROXY TCP6 ::1 ::1 1 2\r\n", Status::Complete, 24, "::1", 1},
        {"v1 TCP6 v4-mapped", "PROXY TCP6 ::ffff:9.9.9.9 ::1 1 2\r\n", Status::Complete, 35, "9.9.9.9", 1},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::Complete, 15, "", 0},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", Status::Complete, 31, "", 0},
        {"v1 longest", v1Longest, Status::Complete, kMaxProxyV1Bytes, "", 0},
        {"v1 too long", "PROXY UNKNOWN " + std::string(kMaxProxyV1Bytes, 'x') + "\r\n", Status::Invalid, 0, "", 0},
        {"v1 prefix only", "PRO", Status::NeedMore, 0, "", 0},
        {"v1 line unfinished", "PROXY TCP4 192.0.2.1 198.51.100.7 56324 44", Status::NeedMore, 0, "", 0},
        {"v1 bare LF", "PROXY TCP4 192.0.2.1 198.51.100.7 1 2\n" + std::string(80, 'x'), Status::Invalid, 0, "", 0},
        {"v1 lower case", "proxy TCP4 192.0.2.1 198.51.100.7 1 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 other protocol", "PROXY UDP4 192.0.2.1 198.51.100.7 1 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.1 ::1 1 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 IPv6 with a scope", "PROXY TCP6 fe80::1%2 ::1 1 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 short IPv4", "PROXY TCP4 127.1 127.0.0.1 1 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 port too large", "PROXY TCP4 192.0.2.1 198.51.100.7 65536 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 port leading zero", "PROXY TCP4 192.0.2.1 198.51.100.7 080 2\r\n", Status::Invalid, 0, "", 0},
        {"v1 port missing", "PROXY TCP4 192.0.2.1 198.51.100.7 1\r\n", Status::Invalid, 0, "", 0},
        {"v1 extra field", "PROXY TCP4 192.0.2.1 198.51.100.7 1 2 3\r\n", Status::Invalid, 0, "", 0},
        {"v1 double space", "PROXY TCP4  192.0.2.1 198.51.100.7 1 2\r\n", Status::Invalid, 0, "", 0},
        {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", Status::Invalid, 0, "", 0},
        {"POST is not PROXY", "POST / HTTP/1.1\r\n", Status::Invalid, 0, "", 0},

        {"v2 PROXY IPv4", V2(0x21, 0x11, kInet) + "GET", Status::Complete, 28, "192.0.2.1", 56324},
        {"v2 PROXY IPv6", V2(0x21, 0x21, kInet6), Status::Complete, 52, "2001:db8::1", 12345},
        {"v2 PROXY IPv6 v4-mapped", V2(0x21, 0x21, kMapped6), Status::Complete, 52, "9.9.9.9", 12345},
        {"v2 PROXY IPv4 with TLVs", V2(0x21, 0x11, kInet + kTlvs), Status::Complete, 28 + kTlvs.size(), "192.0.2.1",
         56324},
        {"v2 PROXY IPv6 with TLVs", V2(0x21, 0x21, kInet6 + kTlvs), Status::Complete, 52 + kTlvs.size(), "2001:db8::1",
         12345},
        {"v2 LOCAL", V2(0x20, 0x00, ""), Status::Complete, 16, "", 0},
        {"v2 LOCAL with IPv4", V2(0x20, 0x11, kInet), Status::Complete, 28, "", 0},
        {"v2 PROXY UNSPEC", V2(0x21, 0x00, kTlvs), Status::Complete, 16 + kTlvs.size(), "", 0},
        {"v2 PROXY over UDP", V2(0x21, 0x12, kInet), Status::Complete, 28, "", 0},
        {"v2 PROXY unix socket", V2(0x21, 0x31, std::string(216, '\0')), Status::Complete, 232, "", 0},
        {"v2 signature part", std::string("\r\n\r\n\0\r\nQU", 9), Status::NeedMore, 0, "", 0},
        {"v2 fixed part short", V2(0x21, 0x11, kInet).substr(0, 15), Status::NeedMore, 0, "", 0},
        {"v2 addresses short", V2(0x21, 0x11, kInet).substr(0, 27), Status::NeedMore, 0, "", 0},
        {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11\0\x0c", 16) + kInet, Status::Invalid, 0, "", 0},
        {"v2 version 1", V2(0x11, 0x11, kInet), Status::Invalid, 0, "", 0},
        {"v2 version 3", V2(0x31, 0x11, kInet), Status::Invalid, 0, "", 0},
        {"v2 unknown command", V2(0x22, 0x11, kInet), Status::Invalid, 0, "", 0},
        {"v2 unknown family", V2(0x21, 0x41, kInet), Status::Invalid, 0, "", 0},
        {"v2 unknown transport", V2(0x21, 0x13, kInet), Status::Invalid, 0, "", 0},
        {"v2 block shorter than IPv4", V2(0x21, 0x11, kInet.substr(0, 11)), Status::Invalid, 0, "", 0},
        {"v2 block shorter than IPv6", V2(0x21, 0x21, kInet6.substr(0, 35)), Status::Invalid, 0, "", 0},
        {"v2 LOCAL block shorter than IPv4", V2(0x20, 0x11, kInet.substr(0, 4)), Status::Invalid, 0, "", 0},
        {"v2 TLV past the block", V2(0x21, 0x11, kInet + Bytes({0x01, 0x00, 0x05, 'h', '2'})), Status::Invalid, 0, "",
         0},
        {"v2 TLV head cut", V2(0x21, 0x11, kInet + Bytes({0x01, 0x00})), Status::Invalid, 0, "", 0},
        {"v2 largest", V2(0x21, 0x11, kInet + Bytes({0x04, 0x0F, 0xE1}) + std::string(0x0FE1, 'u')), Status::Complete,
         kMaxProxyV2Bytes, "192.0.2.1", 56324},
        {"v2 oversized", V2(0x21, 0x11, kInet + Bytes({0x04, 0x0F, 0xE2}) + std::string(0x0FE2, 'u')), Status::Invalid,
         0, "", 0},
        {"v2 oversized announced, nothing sent", V2(0x21, 0x11, "").substr(0, 14) + "\xFF\xFF", Status::Invalid, 0, "",
         0},
    };
}

TEST(ProxyHeader, ParsesEachCase) {
    for (const auto &c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto header = ParseProxyHeader(c.bytes);
        EXPECT_EQ(header.status, c.status);
        // Length and client are compared only for a complete header.
        if (c.status != Status::Complete)
            continue;
        EXPECT_EQ(header.length, c.length);
        // No expected address means the client must be unset, not set to an empty address.
        if (c.address.empty()) {
            EXPECT_FALSE(header.client);
        } else {
            // Has to stop the test when no client is set, since the next lines dereference it.
            ASSERT_TRUE(header.client);
            EXPECT_EQ(header.client->address, c.address);
            EXPECT_EQ(header.client->port, c.port);
        }
    }
}

// A header arriving a byte at a time needs more until its last byte, and
// each prefix of a bad one is either still undecided or already refused.
TEST(ProxyHeader, EveryPrefixOfACompleteHeaderNeedsMore) {
    // Stops at c.length rather than at the end of the bytes, because some rows carry data after
    // the header. For the 24-byte loopback row the prefixes of 0 to 23 bytes are tried; the last
    // of them ends in the carriage return and must still wait for the line feed.
    for (const auto &c : Cases()) {
        if (c.status != Status::Complete)
            continue;
        SCOPED_TRACE(c.name);
        for (std::size_t n = 0; n < c.length; ++n)
            ASSERT_EQ(ParseProxyHeader(std::string_view(c.bytes).substr(0, n)).status, Status::NeedMore) << n;
    }
}

// Parses growing prefixes of each invalid row, as a caller would that reads from a socket and
// tries again after each read. The test does not fix the byte at which the refusal comes: port
// 65536 may be refused at its last digit or at the line end.
TEST(ProxyHeader, RefusalIsNeverRevoked) {
    for (const auto &c : Cases()) {
        if (c.status != Status::Invalid)
            continue;
        SCOPED_TRACE(c.name);
        bool refused = false;
        // Runs up to and including the full size, so the last round parses the whole input.
        for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
            const auto status = ParseProxyHeader(std::string_view(c.bytes).substr(0, n)).status;
            // A prefix taken as complete would let a bad header through whenever its bytes arrive
            // in pieces.
            ASSERT_NE(status, Status::Complete) << n;
            if (refused) {
                ASSERT_EQ(status, Status::Invalid) << n;
            }
            // Holds the outcome of the latest prefix. The assertion above keeps it from going back
            // to false, so after the loop it tells whether the whole input was refused.
            refused = status == Status::Invalid;
        }
        EXPECT_TRUE(refused);
    }
}

TEST(AddressRange, MatchesPeersInsideTheRange) {
    namespace ip = boost::asio::ip;
    // Hides the Case of the header tests within this test.
    struct Case {
        const char *range;
        const char *peer;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1/32", "::ffff:127.0.0.1", true},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.9.9.9/8", "10.1.1.1", true}, // host bits of the range do not matter
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::/0", "fe80::1", true},
    };
    for (const auto &c : cases) {
        const auto range = ParseAddressRange(c.range);
        // Must stop the test on failure, since the range is dereferenced next.
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(InRange(*range, ip::make_address(c.peer)), c.inside) << c.range << " " << c.peer;
    }
    // The length has to be a plain number within the family's width, at most 32 for IPv4 and 128
    // for IPv6. Nothing may follow it, and a slash with no number is refused. Host names and
    // addresses with fewer than four parts, such as 10.0.0, are not accepted.
    for (const char *bad :
         {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x", "10.0.0.0/-1", "host/8", "10.0.0/8"})
        EXPECT_FALSE(ParseAddressRange(bad)) << bad;
}

TEST(AddressRange, ProxyProtocolFromMayBeGivenMoreThanOnce) {
    namespace ip = boost::asio::ip;
    const char *none[] = {"ostrel-host"};
    // Without the option the list is empty. std::get throws if parsing failed, so an unexpected
    // error also fails the test.
    EXPECT_TRUE(std::get<Settings>(ParseCommandLine(1, none)).proxyProtocolFrom.empty());

    // Mixes the two ways of giving a value, to show that both add to the same list.
    const char *two[] = {"ostrel-host", "--proxy-protocol-from", "127.0.0.1", "--proxy-protocol-from=10.0.0.0/8"};
    const auto settings = std::get<Settings>(ParseCommandLine(4, two));
    ASSERT_EQ(settings.proxyProtocolFrom.size(), 2u);
    EXPECT_TRUE(InAnyRange(settings.proxyProtocolFrom, ip::make_address("127.0.0.1")));
    EXPECT_TRUE(InAnyRange(settings.proxyProtocolFrom, ip::make_address("10.2.3.4")));
    EXPECT_FALSE(InAnyRange(settings.proxyProtocolFrom, ip::make_address("127.0.0.2")));

    // 40 exceeds the 32 bits of an IPv4 address, and a bad range must fail the command line rather
    // than be skipped.
    const char *bad[] = {"ostrel-host", "--proxy-protocol-from", "10.0.0.0/40"};
    EXPECT_TRUE(std::holds_alternative<CommandLineError>(ParseCommandLine(3, bad)));
}

} // namespace
} // namespace ostrel::host
