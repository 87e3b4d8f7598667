// A call's blocking I/O over TLS on the lent descriptor: the same bounded
// waits and the same wake-up by shutdown as on a plain connection.

#include "host_process.h"
#include "tls_test_support.h"
#include "transport/connection_stream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace ostrel::host {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::ClientTls;
using testing::ClientTlsSession;

// A TLS connection over loopback: the server side a ConnectionStream that
// has done its handshake, the client side OpenSSL's on a blocking socket.
class TlsIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the server: OpenSSL writes alerts with write(), which raises
        // SIGPIPE on a connection that has gone.
        std::signal(SIGPIPE, SIG_IGN);
        folder_ = testing::MakeTempFolder();
        const auto cert = testing::MakeTestCertificate(folder_, "io", testing::KeyKind::Ec, "Ostrel Io");
        const auto credentials = std::make_shared<const TlsCredentials>(cert.certFile, cert.keyFile, nullptr,
                                                                        std::vector<std::string>{"http/1.1"});
        net::ip::tcp::acceptor acceptor(io_, {net::ip::make_address("127.0.0.1"), 0});
        net::ip::tcp::socket client(io_);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        clientFd_ = client.release();
        stream_.UseTls(credentials);
        std::thread connect([&] { client_ = std::make_unique<ClientTlsSession>(clientFd_, ClientTls{}, 10s); });
        boost::system::error_code handshake = net::error::would_block;
        stream_.AsyncHandshake([&](boost::system::error_code ec) { handshake = ec; });
        io_.run();
        connect.join();
        ASSERT_FALSE(handshake) << handshake.message();
        ASSERT_TRUE(client_->Established()) << client_->Failure();
    }

    void TearDown() override {
        client_.reset();
        if (clientFd_ >= 0)
            ::close(clientFd_);
        std::filesystem::remove_all(folder_);
    }

    int Fd() { return server_.native_handle(); }

    std::string folder_;
    net::io_context io_;
    net::ip::tcp::socket server_{io_};
    ConnectionStream stream_{server_};
    int clientFd_ = -1;
    std::unique_ptr<ClientTlsSession> client_;
};

TEST_F(TlsIoTest, ReceiveTakesWhatComesAndGivesUpAfterItsWait) {
    std::array<char, 64> buffer{};
    std::size_t got = 0;
    EXPECT_EQ(stream_.ReceiveSome(Fd(), buffer.data(), buffer.size(), 100ms, got),
              boost::system::errc::make_error_code(boost::system::errc::timed_out));
    EXPECT_EQ(got, 0u);

    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        client_->Send("hello");
    });
    const auto ec = stream_.ReceiveSome(Fd(), buffer.data(), buffer.size(), 10s, got);
    later.join();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer.data(), got), "hello");

    client_->SendCloseNotify();
    EXPECT_EQ(stream_.ReceiveSome(Fd(), buffer.data(), buffer.size(), 10s, got), net::error::eof);
}

TEST_F(TlsIoTest, SendsEveryPieceInOrderThroughAFullBuffer) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string body(8 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        // Slowly at first, so that the socket fills and the sender waits.
        std::this_thread::sleep_for(200ms);
        while (received.size() < head.size() + body.size() && client_->Receive(received)) {
        }
    });
    const std::array<SendPiece, 2> pieces{SendPiece{head.data(), head.size()}, SendPiece{body.data(), body.size()}};
    const auto ec = stream_.SendAll(Fd(), pieces, 10s);
    reader.join();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(received.size(), head.size() + body.size());
    EXPECT_TRUE(received == head + body);
}

TEST_F(TlsIoTest, SendNowStopsAtAFullSocketAndTheRestSentLaterCompletesTheStream) {
    // A small send buffer fills at once while the client reads nothing.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string body(2 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    const std::string whole = head + body;
    const std::array<SendPiece, 2> pieces{SendPiece{head.data(), head.size()}, SendPiece{body.data(), body.size()}};
    std::size_t sent = 0;
    ASSERT_FALSE(stream_.SendNow(Fd(), pieces, sent));
    ASSERT_LT(sent, whole.size()) << "the socket took 2 MiB that no one read";
    // A second try takes nothing more while the client still reads nothing.
    const std::size_t before = sent;
    ASSERT_FALSE(stream_.SendNow(Fd(), pieces, sent));
    EXPECT_EQ(sent, before);

    // What was not sent goes out later, as a connection sends what it held;
    // a record the socket took in part continues where it stopped.
    std::string received;
    std::thread reader([&] {
        while (received.size() < whole.size() && client_->Receive(received)) {
        }
    });
    const std::string rest = whole.substr(sent);
    const std::array<SendPiece, 1> held{SendPiece{rest.data(), rest.size()}};
    const auto ec = stream_.SendAll(Fd(), held, 10s);
    reader.join();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(received.size(), whole.size());
    EXPECT_TRUE(received == whole);
}

TEST_F(TlsIoTest, ShutdownFromAnotherThreadEndsAWaitingReceive) {
    std::array<char, 64> buffer{};
    std::size_t got = 0;
    boost::system::error_code ec;
    std::thread waiting([&] { ec = stream_.ReceiveSome(Fd(), buffer.data(), buffer.size(), 60s, got); });
    std::this_thread::sleep_for(100ms);
    ::shutdown(Fd(), SHUT_RDWR);
    waiting.join();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, boost::system::errc::make_error_code(boost::system::errc::timed_out));
    EXPECT_EQ(got, 0u);
}

} // namespace
} // namespace ostrel::host
