/*
 * Checks that a reply the socket could not take at once is kept and later given back byte for
 * byte, first from memory and then from a file. Each test fills a HeldReply with Hold, drains it
 * by pairs of Next and Sent, and compares the result with a repeating alphabet. The two byte
 * budgets passed in show where the bytes went and when the space was returned. Memory goes back
 * while sending; the disk budget is checked after Release.
 */
#include "exchange/held_reply.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ostrel::host {
namespace {

// All 64 bits set, the largest value, so the disk budget never limits the tests that use it.
constexpr std::uint64_t kNoDiskLimit = ~std::uint64_t{0};

// The letters depend on the position in the stream, so bytes lost or out of order show up as a
// break. From position 100 the text starts with 'w', since 100 % 26 is 22.
std::string Pattern(std::size_t size, std::size_t from) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (from + i) % 26);
    return text;
}

// Takes everything held, at most `step` bytes of each Next at a time, as a
// slow client would.
std::string SendAll(HeldReply &held, std::size_t step) {
    std::string out;
    while (!held.Empty()) {
        std::string_view next;
        // Without this exit, a failed or empty Next would loop for ever, as nothing would be
        // marked sent. The marker makes the comparison fail instead.
        if (!held.Next(next) || next.empty())
            return out + "<no bytes>";
        const std::size_t n = std::min(step, next.size());
        out.append(next.substr(0, n));
        // Sent may cover only part of what Next showed; the following Next has to continue at the
        // first byte not yet sent.
        held.Sent(n);
    }
    return out;
}

TEST(HeldReply, KeepsWritesInMemoryThenInAFileAndGivesThemBackInOrder) {
    struct Case {
        const char *what;
        std::uint64_t budget;
        std::size_t writes;
        std::size_t step;
    };
    // Each write leaves 8287 bytes to hold, so 100 writes make 828,700 bytes and 400 make
    // 3,314,800.
    const Case cases[] = {
        {"in memory only", 1 << 24, 100, 10000},
        {"past the memory per connection, in a file", 1 << 24, 400, 7000},
        {"no memory in the budget: in a file from the start", 0, 40, 100000},
    };
    constexpr std::size_t kWrite = 8192;
    for (const auto &c : cases) {
        ByteBudget memory(c.budget);
        ByteBudget disk(kNoDiskLimit);
        HeldReply held(memory, disk);
        EXPECT_TRUE(held.Empty());
        // Each write: a head piece and a body piece, the first 5 bytes of
        // which the socket took.
        std::string expected;
        for (std::size_t i = 0; i < c.writes; ++i) {
            const std::string head = Pattern(100, expected.size());
            const std::string body = Pattern(kWrite, expected.size() + 100);
            const std::array<SendPiece, 2> pieces{SendPiece{head.data(), head.size()},
                                                  SendPiece{body.data(), body.size()}};
            // The 5 counts bytes from the start of all pieces together, so here they come off the
            // head: 100 + 8192 - 5 are held.
            ASSERT_TRUE(held.Hold(pieces, 5)) << c.what << ", write " << i;
            expected += (head + body).substr(5);
        }
        EXPECT_LE(memory.Used(), HeldReply::kMostInMemory) << c.what;
        const std::string sent = SendAll(held, c.step);
        EXPECT_EQ(sent.size(), expected.size()) << c.what;
        // Compared as a truth value so that a failure does not print megabytes of text.
        EXPECT_TRUE(sent == expected) << c.what;
        EXPECT_EQ(memory.Used(), 0u) << c.what << ": the memory goes back once sent";
        held.Release();
        EXPECT_EQ(memory.Used(), 0u) << c.what;
    }
}

TEST(HeldReply, GivesTheMemoryBackOnceItsBytesHaveGoneWhileTheFileStillSends) {
    ByteBudget memory(1 << 24);
    ByteBudget disk(kNoDiskLimit);
    HeldReply held(memory, disk);
    // Exactly the most that one reply may keep in memory, so the first Hold fills it and the
    // second finds no room there.
    const std::string bytes = Pattern(HeldReply::kMostInMemory, 0);
    const std::array<SendPiece, 1> piece{SendPiece{bytes.data(), bytes.size()}};
    ASSERT_TRUE(held.Hold(piece, 0));
    ASSERT_TRUE(held.Hold(piece, 0)) << "the second goes to the file";
    EXPECT_EQ(memory.Used(), bytes.size());
    // A piece at a time; the memory goes back with the last.
    for (std::size_t sent = 0; sent < bytes.size();) {
        EXPECT_EQ(memory.Used(), bytes.size()) << sent;
        std::string_view next;
        ASSERT_TRUE(held.Next(next));
        // Chunks are full except perhaps the last, and do not run over from memory into the file.
        ASSERT_EQ(next.size(), std::min(HeldReply::kChunk, bytes.size() - sent));
        held.Sent(next.size());
        sent += next.size();
    }
    EXPECT_EQ(memory.Used(), 0u);
    std::string_view next;
    EXPECT_FALSE(held.Empty());
    ASSERT_TRUE(held.Next(next));
    EXPECT_LE(next.size(), HeldReply::kChunk);
    EXPECT_EQ(next, std::string_view(bytes).substr(0, next.size()));
}

// Two holds of 40,000 bytes fit in 100,000; a third would need 120,000 and is refused whole,
// leaving 80,000 in use and the held bytes unchanged.
TEST(HeldReply, HoldsInTheFileOnlyWhatTheTemporaryDiskBudgetLeavesAndGivesItBack) {
    ByteBudget memory(0); // all of it in the file
    ByteBudget disk(100000);
    HeldReply held(memory, disk);
    const std::string bytes = Pattern(40000, 0);
    const std::array<SendPiece, 1> piece{SendPiece{bytes.data(), bytes.size()}};
    ASSERT_TRUE(held.Hold(piece, 0));
    ASSERT_TRUE(held.Hold(piece, 0));
    EXPECT_FALSE(held.Hold(piece, 0)) << "past the budget";
    EXPECT_EQ(disk.Used(), 80000u);
    EXPECT_TRUE(SendAll(held, 65536) == bytes + bytes) << "what was refused is not held";
    held.Release();
    EXPECT_EQ(disk.Used(), 0u);
}

} // namespace
} // namespace ostrel::host
