/*
 * Checks that a body store returns exactly the bytes put into it, whether they lie in memory, in a
 * file or in both, and that it stays within the two budgets it draws on. Each test announces a
 * body with Expect, writes it through Fill, which pairs every Room with a Commit, and compares
 * what comes back with the generated text. The budgets are read after Clear or Release to see that
 * what was taken has been given back.
 */
#include "exchange/body_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostrel::host {
namespace {

// All 64 bits set, the largest value of the type, so the disk budget never decides the outcome
// where it is used.
constexpr std::uint64_t kNoDiskLimit = ~std::uint64_t{0};

// Puts text into the store in pieces of at most `step` bytes.
bool Fill(BodyStore &store, const std::string &text, std::size_t step) {
    for (std::size_t at = 0; at < text.size();) {
        unsigned char *room = nullptr;
        std::size_t size = 0;
        // Room sets both the address and the size, and the loop advances by that size, so a piece
        // may be shorter than asked for.
        if (!store.Room(std::min(step, text.size() - at), room, size))
            return false;
        std::memcpy(room, text.data() + at, size);
        if (!store.Commit(size))
            return false;
        at += size;
    }
    return true;
}

std::string ReadAll(const BodyStore &store, std::uint64_t from, std::size_t chunk) {
    std::string out;
    std::string buffer(chunk, '\0');
    // The offset grows by what was really read, so short reads leave no gap; a read of 0 bytes
    // ends the loop.
    for (std::size_t n; (n = store.ReadAt(from + out.size(), buffer.data(), chunk)) > 0;)
        out.append(buffer.data(), n);
    return out;
}

// Counts upwards, so that pieces swapped, lost or repeated change the text: Text(5) is "0;1;2".
// The last number may be cut to reach the exact size.
std::string Text(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + ";";
    text.resize(size);
    return text;
}

TEST(BodyStore, HoldsABodyInMemoryOrPastTheBudgetInAFileAndGivesItBackInOrder) {
    struct Case {
        const char *what;
        std::uint64_t budget;
        std::size_t size;
        std::size_t front;
    };
    // 1 << 24 is 16777216 bytes, more than any body here. A budget of 200000 leaves most of
    // 3000000 bytes to the file, and 0 leaves all of them. The 100000-byte front is longer than
    // one 70001-byte step of Fill.
    const Case cases[] = {
        {"all in memory", 1 << 24, 3000000, 49152},
        {"in memory, then in a file", 200000, 3000000, 49152},
        {"in a file from the start; the front read back", 0, 300000, 49152},
        {"a front longer than the first piece", 1 << 24, 300000, 100000},
    };
    for (const auto &c : cases) {
        ByteBudget memory(c.budget);
        ByteBudget disk(kNoDiskLimit);
        BodyStore store(memory, disk);
        const std::string text = Text(c.size);
        store.Expect(c.front, text.size());
        // 70001 divides evenly into neither read size below, so writes and reads break at
        // different places.
        ASSERT_TRUE(Fill(store, text, 70001)) << c.what;
        EXPECT_EQ(store.Size(), text.size()) << c.what;
        EXPECT_LE(memory.Used(), c.budget) << c.what;
        // The front has to be one contiguous run of bytes, even where the body was written to the
        // file.
        const unsigned char *front = store.Front(c.front);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(front), c.front), text.substr(0, c.front)) << c.what;
        EXPECT_EQ(ReadAll(store, c.front, 16384), text.substr(c.front)) << c.what;
        EXPECT_EQ(ReadAll(store, 0, 65536), text) << c.what;
        store.Release();
        EXPECT_EQ(memory.Used(), 0u) << c.what << ": the budget is whole again";
    }
}

TEST(BodyStore, ClearKeepsOnlyASmallFirstPieceForTheNextBody) {
    ByteBudget memory(1 << 24);
    ByteBudget disk(kNoDiskLimit);
    BodyStore store(memory, disk);
    store.Expect(16384, 16384);
    ASSERT_TRUE(Fill(store, Text(16384), 16384));
    // What the first small piece costs; both calls of Clear below have to come back to exactly
    // this figure.
    const std::uint64_t small = memory.Used();
    store.Clear(65536);
    EXPECT_EQ(memory.Used(), small);
    EXPECT_EQ(store.Size(), 0u);
    store.Expect(16384, 2000000);
    ASSERT_TRUE(Fill(store, Text(2000000), 65536));
    store.Clear(65536);
    EXPECT_EQ(memory.Used(), small) << "the large pieces went";
}

TEST(BodyStore, ABodyOfAnnouncedLengthIsHeldInOnePieceWithAWritableTail) {
    struct Case {
        const char *what;
        std::uint64_t budget;
        std::size_t size;
        // Passed to Expect as its third argument; without it the size given there is 30000000, far
        // above the real one.
        bool announced;
        // Whether Whole() gives the body as one piece. It does so for an unannounced body too if
        // that fits the first piece, and gives null once part of the body is in the file.
        bool whole;
    };
    const Case cases[] = {
        {"small", 1 << 24, 1500, true, true},
        {"larger than every piece", 1 << 24, 3000000, true, true},
        {"chunked, in pieces", 1 << 24, 3000000, false, false},
        {"chunked, small enough for the first piece", 1 << 24, 1500, false, true},
        {"past the budget, in part in a file", 200000, 3000000, true, false},
    };
    for (const auto &c : cases) {
        ByteBudget memory(c.budget);
        ByteBudget disk(kNoDiskLimit);
        BodyStore store(memory, disk);
        const std::string text = Text(c.size);
        store.Expect(49152, c.announced ? text.size() : 30000000, c.announced);
        ASSERT_TRUE(Fill(store, text, 70001)) << c.what;
        unsigned char *whole = store.Whole();
        ASSERT_EQ(whole != nullptr, c.whole) << c.what;
        EXPECT_EQ(ReadAll(store, 0, 65536), text) << c.what;
        if (!whole)
            continue;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(whole), text.size()), text) << c.what;
        // A zero byte follows the body: for 1500 bytes, whole[1500] is 0.
        EXPECT_EQ(whole[text.size()], 0) << c.what;
        std::memset(whole + text.size(), 'x', BodyStore::kTail); // the tail is the store's to give
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(store.Front(1000)), 1000), text.substr(0, 1000))
            << c.what << ": the front is the same memory";
    }
}

TEST(BodyStore, AStalledBodyOfAnnouncedLengthTakesFromTheBudgetOnlyWhatItsBytesNeed) {
    // The budget of 1 << 30 bytes could cover all 30000000 announced, so only the store itself
    // keeps the use low.
    ByteBudget memory(1 << 30);
    ByteBudget disk(kNoDiskLimit);
    BodyStore store(memory, disk);
    store.Expect(49152, 30000000, true);
    ASSERT_TRUE(Fill(store, Text(60000), 60000));
    // The bound is 169152 bytes: twice the 60000 received, which leaves room for growth by
    // doubling, plus the front.
    EXPECT_LE(memory.Used(), 2u * 60000 + 49152) << "not the 30 MB announced";
    store.Release();
    EXPECT_EQ(memory.Used(), 0u);
}

TEST(BodyStore, HoldsInItsFileOnlyWhatTheTemporaryDiskBudgetLeaves) {
    ByteBudget memory(65536);
    ByteBudget disk(200000);
    BodyStore store(memory, disk);
    // Memory and disk count together: 265536 bytes fit and one more does not.
    EXPECT_TRUE(store.Fits(65536 + 200000));
    EXPECT_FALSE(store.Fits(65536 + 200001));
    store.Expect(16384, 400000, true);
    // 400000 bytes exceed the 265536 that both budgets hold, so Fill has to fail partway, with the
    // earlier pieces still held.
    EXPECT_FALSE(Fill(store, Text(400000), 70001)) << "the file refuses what passes the budget";
    EXPECT_LE(disk.Used(), 200000u);
    // The size that fitted an empty store no longer does, as Fits goes by what is left of the
    // budgets.
    EXPECT_FALSE(store.Fits(65536 + 200000)) << "what it holds is taken";
    // Release has to return both budgets in full after a failed write as well.
    store.Release();
    EXPECT_EQ(memory.Used(), 0u);
    EXPECT_EQ(disk.Used(), 0u);
}

} // namespace
} // namespace ostrel::host
