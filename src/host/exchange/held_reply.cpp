#include "exchange/held_reply.h"

#include <new>

namespace ostrel::host {

bool HeldReply::Empty() const noexcept {
    return bytesSent_ == bytes_.size() && chunkSent_ == chunkSize_ && (!file_.IsOpen() || fileRead_ == file_.Size());
}

bool HeldReply::Hold(std::span<const SendPiece> pieces, std::size_t skip) {
    std::size_t total = 0;
    for (const SendPiece &piece : pieces)
        total += piece.size;
    const std::size_t n = total - skip;
    if (bytes_.size() + file_.Size() + n > kMostPerConnection)
        return false;
    // Once bytes wait in the file, later ones follow them there.
    if (!file_.IsOpen() && HoldInMemory(pieces, skip, n))
        return true;
    return HoldInFile(pieces, skip);
}

bool HeldReply::HoldInMemory(std::span<const SendPiece> pieces, std::size_t skip, std::size_t n) {
    if (bytes_.size() + n > kMostInMemory || !memory_.Take(n))
        return false;
    counted_ += n;
    for (const SendPiece &piece : pieces) {
        if (piece.size <= skip) {
            skip -= piece.size;
            continue;
        }
        bytes_.append(static_cast<const char *>(piece.data) + skip, piece.size - skip);
        skip = 0;
    }
    return true;
}

bool HeldReply::HoldInFile(std::span<const SendPiece> pieces, std::size_t skip) {
    if (!file_.IsOpen())
        file_ = SpoolFile::Open();
    if (!file_.IsOpen())
        return false;
    const std::uint64_t before = file_.Size();
    for (const SendPiece &piece : pieces) {
        if (piece.size <= skip) {
            skip -= piece.size;
            continue;
        }
        if (!file_.Append(static_cast<const char *>(piece.data) + skip, piece.size - skip)) {
            // The pieces go out whole or not at all: the caller sends them.
            file_.ShrinkTo(before);
            return false;
        }
        skip = 0;
    }
    return true;
}

bool HeldReply::Next(std::string_view &bytes) {
    if (bytesSent_ < bytes_.size()) {
        bytes = std::string_view(bytes_).substr(bytesSent_);
        return true;
    }
    if (chunkSent_ == chunkSize_ && file_.IsOpen() && fileRead_ < file_.Size()) {
        if (!chunk_)
            chunk_.reset(new (std::nothrow) char[kChunk]);
        if (!chunk_)
            return false;
        chunkSize_ = file_.ReadAt(fileRead_, chunk_.get(), kChunk);
        chunkSent_ = 0;
        if (chunkSize_ == 0)
            return false;
        fileRead_ += chunkSize_;
    }
    bytes = std::string_view(chunk_.get() + chunkSent_, chunkSize_ - chunkSent_);
    return true;
}

void HeldReply::Sent(std::size_t n) noexcept {
    if (bytesSent_ < bytes_.size()) {
        bytesSent_ += n;
        // What a slow client has taken gives its memory back at once.
        if (bytesSent_ == bytes_.size())
            ReleaseMemory();
        return;
    }
    chunkSent_ += n;
}

void HeldReply::ReleaseMemory() noexcept {
    if (counted_ > 0)
        memory_.Give(counted_);
    counted_ = 0;
    std::string().swap(bytes_);
    bytesSent_ = 0;
}

void HeldReply::Release() noexcept {
    ReleaseMemory();
    file_.Close();
    fileRead_ = 0;
    chunk_.reset();
    chunkSize_ = 0;
    chunkSent_ = 0;
}

} // namespace ostrel::host
