// The pieces that let an extension call run without thread hand-offs: where
// HttpExtensionProc is called, and the blocking I/O on a lent descriptor.

#include "exchange/call_placement.h"
#include "transport/lent_descriptor.h"
#include "transport/socket_io.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace ostrel::host {
namespace {

using namespace std::chrono_literals;

// Only errors reach stderr; the placement's notes are information.
const Log kQuietLog(LogLevel::Error);

// Covers the one-way path of automatic placement: threads at first, inline once enough hand-offs
// are noted, then threads for good after StopInline.
TEST(CallPlacement, GoesInlineOnlyAfterEnoughHandOffsAndLeavesForGood) {
    CallPlacement placement(CallMode::Auto, kQuietLog);
    // Runs one time fewer than the constant, so the next note is the one that tips the decision.
    for (int i = 0; i + 1 < CallPlacement::kHandOffsToProve; ++i)
        placement.NoteHandOff();
    EXPECT_FALSE(placement.Inline()) << "one hand-off short";
    placement.NoteHandOff();
    EXPECT_TRUE(placement.Inline());
    placement.StopInline("works on the calling thread in a test");
    EXPECT_FALSE(placement.Inline());
    // Twice the number that was enough before, to show that the stop is final and not just a
    // counter set back to zero.
    for (int i = 0; i < 2 * CallPlacement::kHandOffsToProve; ++i)
        placement.NoteHandOff();
    EXPECT_FALSE(placement.Inline()) << "no way back";
}

// A slow return uses up part of a budget and hand-offs restore it. The test first keeps the two in
// balance for 100 rounds, then makes slow returns with nothing between them until the budget is
// gone.
TEST(CallPlacement, LeavesOnlyWhenInlineCallsAreSlowMoreThanNowAndThen) {
    CallPlacement placement(CallMode::Auto, kQuietLog);
    for (int i = 0; i < CallPlacement::kHandOffsToProve; ++i)
        placement.NoteHandOff();
    ASSERT_TRUE(placement.Inline());
    // One slow return in every kSlowCost: the budget never runs out.
    for (int round = 0; round < 100; ++round) {
        placement.NoteSlowInline();
        for (int i = 0; i < CallPlacement::kSlowCost; ++i)
            placement.NoteHandOff();
    }
    EXPECT_TRUE(placement.Inline());
    // Stops one short of the limit. This also proves that the rounds above left no debt behind,
    // for otherwise the placement would have left inline already.
    for (int i = 0; i + 1 < CallPlacement::kSlowReturnsToStop; ++i)
        placement.NoteSlowInline();
    EXPECT_TRUE(placement.Inline()) << "one slow return short";
    placement.NoteSlowInline();
    EXPECT_FALSE(placement.Inline());
}

// Two ways never to start: a mode that rules inline out, and a stop that comes while hand-offs are
// still being counted. Later hand-offs must not overturn either.
TEST(CallPlacement, NeverInlineWhenAskedOrWhenSeenWorkingWhileLearning) {
    CallPlacement threads(CallMode::Threads, kQuietLog);
    CallPlacement learning(CallMode::Auto, kQuietLog);
    learning.NoteHandOff();
    // Called after a single hand-off, before inline has been reached, so the stop has to be
    // remembered and not only act on a placement that is already inline.
    learning.StopInline("answered on the calling thread in a test");
    for (int i = 0; i < 2 * CallPlacement::kHandOffsToProve; ++i) {
        threads.NoteHandOff();
        learning.NoteHandOff();
    }
    EXPECT_FALSE(threads.Inline());
    EXPECT_FALSE(learning.Inline());
}

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    void CloseFar() {
        ::close(fds[1]);
        // The -1 keeps the destructor from closing the number a second time, when it might already
        // belong to another descriptor.
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// Repeats every 23 characters, which does not divide the power-of-two buffer sizes, so a lost or
// repeated block shifts the pattern and is noticed.
std::string Pattern(std::size_t size, char first) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(first + i % 23);
    return text;
}

TEST(SocketIo, SendsEveryPieceInOrderThroughAFullBuffer) {
    SocketPair pair;
    // Far more than the socket buffers hold, so that sending has to wait.
    const std::string head = "head\r\n\r\n";
    const std::string body = Pattern(8 << 20, 'a');
    const std::string tail = Pattern(1000, 'A');
    std::string received;
    // Has to run beside the sender: 8 MiB do not fit in the socket buffers, so without a reader
    // SendAll would only run into its time limit.
    std::thread reader([&] {
        std::string piece(65536, '\0');
        while (true) {
            const ssize_t n = ::read(pair.fds[1], piece.data(), piece.size());
            if (n <= 0)
                break;
            received.append(piece.data(), static_cast<std::size_t>(n));
        }
    });
    // The empty piece with a null pointer has to be passed over without ending the send or
    // disturbing the order of the others.
    const SendPiece pieces[] = {
        {head.data(), head.size()}, {nullptr, 0}, {body.data(), body.size()}, {tail.data(), tail.size()}};
    const auto ec = SendAll(pair.fds[0], pieces, 10s);
    ::shutdown(pair.fds[0], SHUT_WR);
    // The reader leaves its loop only at the end of the stream, which the shutdown above provides.
    // Joining before it would hang.
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(received == head + body + tail);
}

TEST(SocketIo, SendFailsWhenThePeerStopsReadingOrHasGone) {
    {
        SocketPair pair;
        const std::string body = Pattern(8 << 20, 'a');
        const SendPiece pieces[] = {{body.data(), body.size()}};
        // Nobody reads the far end, so the buffers fill and the 50 ms run out with most of the
        // body unsent.
        EXPECT_EQ(SendAll(pair.fds[0], pieces, 50ms), boost::system::errc::timed_out);
    }
    {
        SocketPair pair;
        pair.CloseFar();
        const std::string body = "x";
        const SendPiece pieces[] = {{body.data(), body.size()}};
        // Writing to a closed peer raises SIGPIPE by default, which would end the whole test
        // process; the send has to come back with an error instead.
        EXPECT_TRUE(SendAll(pair.fds[0], pieces, 1s)) << "EPIPE";
    }
}

// Data comes before the end: "abc" from a peer that has closed is returned without error, and only
// an empty stream reports eof. A short read is a success too, so 3 bytes for 10 asked do not wait
// for more.
TEST(SocketIo, ReceivesWhatIsThereOrWaitsOrReportsTheEnd) {
    struct Case {
        const char *what;
        std::string sent;
        bool closeFar;
        std::size_t wanted;
        std::string expected;
        boost::system::error_code error;
    };
    const Case cases[] = {
        {"less than asked", "abc", false, 10, "abc", {}},
        {"no more than asked", "abcdef", false, 4, "abcd", {}},
        {"data before the end", "abc", true, 10, "abc", {}},
        {"the end", "", true, 10, "", boost::asio::error::eof},
        {"nothing in time", "", false, 10, "", boost::system::errc::make_error_code(boost::system::errc::timed_out)},
    };
    for (const auto &c : cases) {
        SocketPair pair;
        if (!c.sent.empty()) {
            ASSERT_EQ(::write(pair.fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        }
        if (c.closeFar)
            pair.CloseFar();
        std::string buffer(c.wanted, '\0');
        // A value no case can produce, so the call has to set the count even when it fails. If it
        // stayed at 99, the whole zero-filled buffer would be compared with the empty text.
        std::size_t got = 99;
        const auto ec = ReceiveSome(pair.fds[0], buffer.data(), buffer.size(), 50ms, got);
        EXPECT_EQ(ec, c.error) << c.what;
        EXPECT_EQ(buffer.substr(0, got), c.expected) << c.what;
    }
}

// The data comes after about 20 ms, well within the 10 s limit, so the call has to wait and then
// return without using up the rest of its time.
TEST(SocketIo, ReceiveWaitsForDataThatComesLater) {
    SocketPair pair;
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(::write(pair.fds[1], "late", 4), 4);
    });
    char buffer[16];
    std::size_t got = 0;
    const auto ec = ReceiveSome(pair.fds[0], buffer, sizeof buffer, 10s, got);
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer, got), "late");
}

// A thread blocked in a receive can be released from outside, and sees it as the end of the stream
// instead of waiting out its 10 s. The second half checks that this power ends with Reclaim.
TEST(LentDescriptor, ShutDownFromAnotherThreadWakesAWaitingCall) {
    SocketPair pair;
    LentDescriptor lent;
    // Lending comes before the other thread starts, so its ShutDown finds a descriptor to act on.
    lent.Lend(pair.fds[0]);
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        lent.ShutDown();
    });
    char buffer[16];
    std::size_t got = 0;
    const auto ec = ReceiveSome(lent.Fd(), buffer, sizeof buffer, 10s, got);
    other.join();
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();

    // Once reclaimed, the descriptor is the connection's again: left alone.
    SocketPair kept;
    lent.Lend(kept.fds[0]);
    lent.Reclaim();
    // Comes after Reclaim and so must do nothing. Had it still reached the socket, the receive
    // below would report the end instead of the one byte.
    lent.ShutDown();
    ASSERT_EQ(::write(kept.fds[1], "x", 1), 1);
    const auto still = ReceiveSome(kept.fds[0], buffer, sizeof buffer, 1s, got);
    EXPECT_FALSE(still) << still.message();
    EXPECT_EQ(got, 1u);
}

} // namespace
} // namespace ostrel::host
