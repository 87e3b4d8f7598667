// End-to-end: connections that begin with a PROXY header, from trusted and
// from other peers.

#include "host_test_fixture.h"

#include <thread>

namespace ostrel::host::testing {
namespace {

// The value of one "NAME=value" line of the test extension's /vars page.
std::string Variable(const std::string &body, const std::string &name) {
    const std::string key = name + "=";
    // When nothing matches, rfind gives npos and adding 1 wraps to 0, so 0 means not found unless
    // the body opens with the key. The newline in the search keeps a longer name with the same
    // ending from matching.
    std::size_t at = body.rfind("\n" + key) + 1;
    if (body.compare(0, key.size(), key) == 0)
        at = 0;
    else if (at == 0)
        return "<absent>";
    at += key.size();
    return body.substr(at, body.find('\n', at) - at);
}

// Builds a version 2 header: signature, version and command, family, then the block's length in
// two bytes, high byte first. A block of 41 bytes gives 0x00 0x29. The signature holds a NUL,
// hence the explicit length of 12.
std::string V2Header(unsigned char command, unsigned char family, const std::string &block) {
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    out += static_cast<char>(0x20 | command);
    out += static_cast<char>(family);
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xFF);
    return out + block;
}

const std::string kV1 = "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n";
const std::string kVars = kScript + "/vars";

struct ProxyProtocolTest : HostTest {};

TEST_F(ProxyProtocolTest, TheHeaderOfATrustedPeerNamesTheClientForEveryRequestOnTheConnection) {
    StartHost({"--proxy-protocol-from", "10.0.0.0/8", "--proxy-protocol-from", "127.0.0.1"});
    RawClient client(Port());
    // The header and the request in separate pieces, the request's first
    // bytes in the header's last segment.
    ASSERT_TRUE(client.Send(kV1.substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.Send(kV1.substr(20) + "GET "));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.Send(kVars + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
        // The second request brings no header of its own and must still show the client named at
        // the start.
        if (i == 1) {
            ASSERT_TRUE(client.Send(Get(kVars)));
        }
        const auto response = client.Read();
        ASSERT_TRUE(response);
        ASSERT_EQ(response->status, 200u);
        EXPECT_EQ(Variable(response->body, "REMOTE_ADDR"), "192.0.2.1");
        EXPECT_EQ(Variable(response->body, "REMOTE_PORT"), "56324");
        // The header names 443 as the destination port, yet SERVER_PORT stays the port the host
        // listens on.
        EXPECT_EQ(Variable(response->body, "SERVER_PORT"), std::to_string(Port()));
    }
}

TEST_F(ProxyProtocolTest, VersionTwoNamesAnIpv6OrMappedClientAndLocalKeepsThePeer) {
    StartHost({"--proxy-protocol-from", "127.0.0.0/8"});
    // The block is 16 bytes of source address, 16 of destination, then two ports of two bytes
    // each: 0x30 0x39 is 12345.
    std::string inet6(36, '\0');
    inet6[0] = 0x20, inet6[1] = 0x01, inet6[2] = 0x0D, inet6[3] = static_cast<char>(0xB8), inet6[15] = 5;
    inet6[31] = 1, inet6[32] = 0x30, inet6[33] = 0x39; // port 12345
    std::string mapped(36, '\0');
    mapped[10] = mapped[11] = static_cast<char>(0xFF), mapped[12] = mapped[13] = mapped[14] = mapped[15] = 9;
    mapped[31] = 1, mapped[32] = 0x30, mapped[33] = 0x39;
    // An extra field behind the addresses: a type byte, the length 2 in two bytes, then "id". The
    // host has to skip it to find the request.
    const std::string tlv("\x05\x00\x02id", 5);
    struct Case {
        std::string header;
        std::string address;
        // The client's own port is not known until it has connected, so it is looked up at the
        // check.
        bool ownPort;
        std::string port;
    };
    const Case cases[] = {
        {V2Header(1, 0x21, inet6 + tlv), "2001:db8::5", false, "12345"},
        // An IPv4 client named in IPv6 form is the IPv4 client.
        {V2Header(1, 0x21, mapped), "9.9.9.9", false, "12345"},
        {V2Header(0, 0x00, ""), "127.0.0.1", true, ""},
        {"PROXY UNKNOWN\r\n", "127.0.0.1", true, ""},
    };
    for (const auto &c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(c.header + Get(kVars)));
        const auto response = client.Read();
        ASSERT_TRUE(response) << c.address;
        EXPECT_EQ(Variable(response->body, "REMOTE_ADDR"), c.address);
        EXPECT_EQ(Variable(response->body, "REMOTE_PORT"), c.ownPort ? std::to_string(client.LocalPort()) : c.port);
    }
}

TEST_F(ProxyProtocolTest, ATrustedPeerWithoutAValidHeaderIsClosed) {
    StartHost({"--proxy-protocol-from", "127.0.0.1", "--head-timeout", "0.5"});
    const std::string cases[] = {
        Get(kVars),                                    // no header at all
        "PROXY TCP4 192.0.2.1 198.51.100.7 56324\r\n", // a field short
        V2Header(2, 0x11, std::string(12, '\x01')),    // unknown command
        "PROXY TCP4 " + std::string(200, '1'),         // no end within the longest line
        "PROXY TCP4 192.0.2.1",                        // never finished: the head deadline ends it
    };
    for (const auto &bytes : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(bytes));
        EXPECT_TRUE(client.ClosedByPeer()) << bytes;
    }
}

// Only the first bytes of a trusted connection may be a header.
TEST_F(ProxyProtocolTest, ASecondHeaderIsABadRequest) {
    StartHost({"--proxy-protocol-from", "127.0.0.1"});
    // The first header is consumed as such; the second then stands where the request line should
    // be.
    const auto response = Ask(kV1 + kV1 + Get(kVars));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
}

TEST_F(ProxyProtocolTest, AHeaderFromAnyOtherPeerIsABadRequest) {
    StartHost({"--proxy-protocol-from", "10.0.0.0/8"});
    for (const auto &header : {kV1, V2Header(1, 0x11, std::string(12, '\x01'))}) {
        const auto response = Ask(header + Get(kVars));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400u);
    }
    RawClient client(Port());
    // An X-Forwarded-For from this peer must leave the connection's own address and port in place.
    ASSERT_TRUE(client.Send(Get(kVars, "X-Forwarded-For: 192.0.2.1\r\n")));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(Variable(response->body, "REMOTE_ADDR"), "127.0.0.1");
    EXPECT_EQ(Variable(response->body, "REMOTE_PORT"), std::to_string(client.LocalPort()));
}

} // namespace
} // namespace ostrel::host::testing
