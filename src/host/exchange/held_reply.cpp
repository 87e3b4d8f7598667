#include "exchange/held_reply.h"

#include <new>

namespace ostrel::host {

bool HeldReply::Empty() const noexcept {
    return bytesSent_ == bytes_.size() && chunkSent_ == chunkSize_ && (!file_.IsOpen() || fileRead_ == file_.Size());
}

bool HeldReply::Hold(std::span<const SendPiece> pieces, std::size_t skip) {
    const PieceCursor rest(pieces, skip);
    const std::size_t n = rest.Left();
    if (bytes_.size() + file_.Size() + n > kMostPerConnection)
        return false;
    // Once bytes wait in the file, later ones follow them there.
    if (!file_.IsOpen() && HoldInMemory(rest, n))
        return true;
    return HoldInFile(rest);
}

bool HeldReply::HoldInMemory(PieceCursor rest, std::size_t n) {
    if (bytes_.size() + n > kMostInMemory || !memory_.Take(n))
        return false;
    counted_ += n;
    for (; !rest.Done(); rest.NextPiece()) {
        const SendPiece piece = rest.Current();
        bytes_.append(static_cast<const char *>(piece.data), piece.size);
    }
    return true;
}

bool HeldReply::HoldInFile(PieceCursor rest) {
    if (!file_.IsOpen())
        file_ = SpoolFile::Open(disk_);
    if (!file_.IsOpen())
        return false;
    const std::uint64_t before = file_.Size();
    for (; !rest.Done(); rest.NextPiece()) {
        const SendPiece piece = rest.Current();
        if (!file_.Append(piece.data, piece.size)) {
            // The pieces go out whole or not at all: the caller sends them.
            file_.ShrinkTo(before);
            return false;
        }
    }
    return true;
}

bool HeldReply::Next(std::string_view &bytes) {
    if (bytesSent_ < bytes_.size()) {
        // A piece at a time, so that each waits for the client no longer
        // than a piece from the file would.
        bytes = std::string_view(bytes_).substr(bytesSent_, kChunk);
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
