#include "platform/mime/id_decoder_mime.h"

#include "platform/mime/base64_groups.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace ostrel::platform {
namespace {

constexpr std::uint8_t kFill = '=';
// Stands for every character above ASCII: outside the alphabet, and not "=".
constexpr std::uint8_t kOther = 0x80;

// Room for the decoded bytes at the stream's position; trimmed when done. At
// the end of the stream the bytes are decoded in place. Over bytes the stream
// already holds they go to a buffer of their own first, because the bytes that
// the fill takes away again must not have replaced the stream's own.
class TOutputWindow {
public:
    TOutputWindow(TMemoryStream &stream, std::size_t characters) : stream_(stream), start_(stream.Position()) {
        const std::size_t most = characters / 4 * 3;
        if (start_ < stream_.Size()) {
            scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(most);
            out_ = scratch_.get();
        } else {
            stream_.SetSize(start_ + most);
            out_ = stream_.Memory() + start_;
        }
    }
    std::uint8_t *Begin() { return out_; }
    // `written` bytes were decoded; the last group's third and fourth
    // characters decide how many of them the fill takes away again.
    void Finish(std::size_t written, std::uint8_t third, std::uint8_t fourth) {
        if (written > 0 && fourth == kFill)
            written -= third == kFill ? 2 : 1;
        if (scratch_) {
            stream_.Write(scratch_.get(), written);
            return;
        }
        stream_.SetSize(start_ + written);
        stream_.SetPosition(start_ + written);
    }

private:
    TMemoryStream &stream_;
    std::size_t start_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::uint8_t *out_ = nullptr;
};

// Collects one-byte symbols and decodes them a block of whole groups at a
// time, for text that cannot be decoded in place.
class TSymbolBlocks {
public:
    explicit TSymbolBlocks(std::uint8_t *out) : out_(out) {}
    // Goes on after `written` bytes already decoded, the last group of which
    // ended in `third` and `fourth`.
    TSymbolBlocks(std::uint8_t *out, std::size_t written, std::uint8_t third, std::uint8_t fourth)
        : out_(out), written_(written), third_(third), fourth_(fourth) {}

    void Put(std::uint8_t symbol) {
        block_[count_++] = symbol;
        if (count_ == kBlock)
            Flush();
    }
    std::uint8_t *Slots(std::size_t &free) {
        free = kBlock - count_;
        return block_ + count_;
    }
    void Filled(std::size_t n) {
        count_ += n;
        if (count_ == kBlock)
            Flush();
    }
    void Finish(TOutputWindow &window) {
        Flush(); // a partial group left over is ignored
        window.Finish(written_, third_, fourth_);
    }

private:
    static constexpr std::size_t kBlock = 4096;

    void Flush() {
        const std::size_t groups = count_ / 4;
        if (groups == 0)
            return;
        base64::DecodeGroups(block_, groups, out_ + written_);
        written_ += groups * 3;
        third_ = block_[groups * 4 - 2];
        fourth_ = block_[groups * 4 - 1];
        const std::size_t rest = count_ - groups * 4;
        std::copy(block_ + groups * 4, block_ + count_, block_);
        count_ = rest;
    }

    std::uint8_t block_[kBlock];
    std::size_t count_ = 0;
    std::uint8_t *out_;
    std::size_t written_ = 0;
    std::uint8_t third_ = 0;
    std::uint8_t fourth_ = 0;
};

} // namespace

void TIdDecoderMIME::DecodeStream(std::u16string_view text, TMemoryStream &destination) const {
    TOutputWindow window(destination, text.size());
    TSymbolBlocks blocks(window.Begin());
    while (!text.empty()) {
        std::size_t free = 0;
        std::uint8_t *slots = blocks.Slots(free);
        const std::size_t n = std::min(free, text.size());
        for (std::size_t i = 0; i < n; ++i)
            slots[i] = text[i] < 0x80 ? static_cast<std::uint8_t>(text[i]) : kOther;
        blocks.Filled(n);
        text.remove_prefix(n);
    }
    blocks.Finish(window);
}

void TIdDecoderMIME::DecodeStream(std::string_view utf8Text, TMemoryStream &destination) const {
    // UTF-8 never takes fewer bytes than UTF-16 takes code units.
    TOutputWindow window(destination, utf8Text.size());
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(utf8Text.data());
    std::uint8_t *out = window.Begin();
    // While the text is ASCII each byte is one character: decode the bytes
    // themselves. The decoder tells whether a piece was ASCII; the first
    // piece that was not is decoded again, over the same output, below.
    constexpr std::size_t kPiece = std::size_t{16} * 1024;
    const std::size_t whole = utf8Text.size() / 4 * 4;
    std::size_t done = 0;
    while (done < whole) {
        const std::size_t piece = std::min(kPiece, whole - done);
        if (!base64::DecodeGroups(bytes + done, piece / 4, out + done / 4 * 3))
            break;
        done += piece;
    }
    const std::uint8_t third = done ? bytes[done - 2] : 0;
    const std::uint8_t fourth = done ? bytes[done - 1] : 0;
    if (done == whole) {
        // A last partial group is ignored, whatever it holds.
        window.Finish(done / 4 * 3, third, fourth);
        return;
    }
    // From here a lead byte starts one code unit, or two for four-byte
    // sequences (a surrogate pair); continuation bytes add none.
    TSymbolBlocks blocks(out, done / 4 * 3, third, fourth);
    for (const std::uint8_t byte : utf8Text.substr(done)) {
        if (byte < 0x80) {
            blocks.Put(byte);
        } else if (byte >= 0xC0) {
            blocks.Put(kOther);
            if (byte >= 0xF0)
                blocks.Put(kOther);
        }
    }
    blocks.Finish(window);
}

} // namespace ostrel::platform
