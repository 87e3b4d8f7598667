#include <platform/streams/text_buffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostrel::platform {
namespace {

// The byte after the contents is zero whatever the buffer went through.
void ExpectText(const TTextBuffer &buffer, const std::string &text) {
    EXPECT_EQ(buffer.View(), text);
    EXPECT_EQ(buffer.Data()[buffer.Size()], '\0');
}

TEST(TextBuffer, EmptyBufferIsAZeroTerminatedEmptyText) {
    TTextBuffer buffer;
    EXPECT_TRUE(buffer.Empty());
    ExpectText(buffer, "");
    buffer.Commit(0);
    ExpectText(buffer, "");
}

TEST(TextBuffer, GrowingKeepsWhatWasWrittenAndCommitsOnlyWhatArrived) {
    TTextBuffer buffer("head");
    std::string expected = "head";
    for (int round = 0; round < 12; ++round) {
        // Ask for more than arrives: only the committed bytes count.
        char *room = buffer.Prepare(1000);
        const std::string piece(1 + round * 37, static_cast<char>('a' + round));
        std::memcpy(room, piece.data(), piece.size());
        buffer.Commit(piece.size());
        expected += piece;
        ExpectText(buffer, expected);
    }
    // A commit larger than the room prepared is cut to the room.
    std::memcpy(buffer.Prepare(3), "xyz", 3);
    buffer.Commit(99);
    ExpectText(buffer, expected + "xyz");
}

TEST(TextBuffer, ReservedRoomIsUsedWithoutMovingTheBytes) {
    TTextBuffer buffer;
    buffer.Reserve(100);
    buffer.Append("first");
    const char *before = buffer.Data();
    buffer.Append(std::string(95, 'b'));
    EXPECT_EQ(buffer.Data(), before);
    ExpectText(buffer, "first" + std::string(95, 'b'));
}

TEST(TextBuffer, MovingHandsOverTheTextAndLeavesAnEmptyBuffer) {
    TTextBuffer from("moved text");
    TTextBuffer to(std::move(from));
    ExpectText(to, "moved text");
    ExpectText(from, ""); // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    TTextBuffer again;
    again = std::move(to);
    ExpectText(again, "moved text");
    ExpectText(to, ""); // NOLINT(bugprone-use-after-move)
}

TEST(TextBuffer, NotesWhetherTheCommittedTextIsAsciiAndHoldsABackslash) {
    TTextBuffer buffer("plain");
    EXPECT_TRUE(buffer.Traits().ascii);
    EXPECT_FALSE(buffer.Traits().backslash);
    // Bytes prepared but not committed are not part of the text.
    std::memcpy(buffer.Prepare(4), "ab\xC3\\", 4);
    buffer.Commit(2);
    EXPECT_TRUE(buffer.Traits().ascii);
    EXPECT_FALSE(buffer.Traits().backslash);
    // Either trait, once seen, stays whatever follows; far into a long piece too.
    buffer.Append(std::string(100, 'x') + "\\" + std::string(100, 'y'));
    EXPECT_TRUE(buffer.Traits().backslash);
    EXPECT_TRUE(buffer.Traits().ascii);
    buffer.Append(std::string(70, 'z') + "\x80");
    buffer.Append("more");
    EXPECT_FALSE(buffer.Traits().ascii);
    EXPECT_TRUE(buffer.Traits().backslash);
    // The traits travel with the text.
    TTextBuffer moved(std::move(buffer));
    EXPECT_FALSE(moved.Traits().ascii);
    EXPECT_TRUE(buffer.Traits().ascii); // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    EXPECT_FALSE(TTextBuffer(std::string(200, 'a') + "\xFF").Traits().ascii);
}

} // namespace
} // namespace ostrel::platform
