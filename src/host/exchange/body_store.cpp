#include "exchange/body_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ostrel::host {

namespace {

constexpr std::size_t kFirstGrowth = 16384;
constexpr std::size_t kLargestPiece = 1 << 20;
constexpr std::size_t kStaging = 65536;
// The largest body held in one piece that grows as it comes.
constexpr std::uint64_t kLargestReservation = std::uint64_t{64} << 20;

} // namespace

bool BodyStore::Fits(std::uint64_t n) const noexcept {
    const std::uint64_t memory = memory_.Left();
    return n <= memory || n - memory <= disk_.Left();
}

void BodyStore::FreePieces(std::size_t keep) {
    // The first piece stays when it is small enough to keep.
    const bool keepFirst = !pieces_.empty() && pieces_.front().counted && pieces_.front().capacity <= keep;
    for (std::size_t i = keepFirst ? 1 : 0; i < pieces_.size(); ++i)
        if (pieces_[i].counted)
            memory_.Give(pieces_[i].size);
    pieces_.resize(keepFirst ? 1 : 0);
    if (keepFirst)
        pieces_.front().used = 0;
}

void BodyStore::Clear(std::size_t keep) {
    spool_.Close();
    staging_.reset();
    FreePieces(keep);
    inMemory_ = 0;
    size_ = 0;
    spoolStart_ = 0;
    front_ = 0;
    frontCopy_ = 0;
    expected_ = 0;
    exact_ = false;
}

void BodyStore::Expect(std::size_t front, std::uint64_t expected, bool exact) noexcept {
    front_ = front;
    expected_ = expected;
    exact_ = exact;
    // A first piece kept from the last body, too small for this one, makes
    // way for one that holds it all.
    if (exact && expected + kTail <= kLargestReservation && pieces_.size() == 1 && pieces_.front().used == 0 &&
        pieces_.front().capacity < expected + kTail)
        FreePieces(0);
}

bool BodyStore::Grow() {
    if (!pieces_.empty() && pieces_.back().size < pieces_.back().capacity) {
        // The piece that grows doubles as the pieces would, up to their largest step.
        Piece &last = pieces_.back();
        const std::size_t step =
            std::min(std::max(std::min(last.size, kLargestPiece), kFirstGrowth), last.capacity - last.size);
        if (!memory_.Take(step))
            return false;
        if (!last.block.Grow(std::min(last.size + step + kTail, last.capacity))) {
            memory_.Give(step);
            return false;
        }
        last.size += step;
        return true;
    }
    std::size_t size = 0;
    if (pieces_.empty()) {
        size = std::max(front_, kFirstGrowth);
    } else {
        size = std::min(pieces_.back().size * 2, kLargestPiece);
        if (expected_ > inMemory_)
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, expected_ - inMemory_));
        size = std::max(size, kFirstGrowth);
    }
    std::size_t capacity = size;
    if (pieces_.empty() && exact_ && expected_ + kTail <= kLargestReservation)
        capacity = std::max(size, static_cast<std::size_t>(expected_ + kTail));
    if (!memory_.Take(size))
        return false;
    Piece piece;
    // The block has room for the tail from the start, so that it never
    // moves once a pointer into it has been handed out.
    if (capacity > size)
        piece.block.Grow(std::min(size + kTail, capacity));
    else
        piece.bytes.reset(new (std::nothrow) unsigned char[capacity]);
    if (!piece.Data()) {
        memory_.Give(size);
        return false;
    }
    piece.capacity = capacity;
    piece.size = size;
    pieces_.push_back(std::move(piece));
    return true;
}

bool BodyStore::StartSpool() {
    spool_ = SpoolFile::Open(disk_);
    if (!spool_.IsOpen())
        return false;
    spoolStart_ = size_;
    staging_.reset(new (std::nothrow) unsigned char[kStaging]);
    return staging_ != nullptr;
}

bool BodyStore::Room(std::size_t most, unsigned char *&at, std::size_t &size) {
    if (!spool_.IsOpen()) {
        const bool full = pieces_.empty() || pieces_.back().used == pieces_.back().size;
        if (full && !Grow() && !StartSpool())
            return false;
        if (!spool_.IsOpen()) {
            Piece &last = pieces_.back();
            at = last.Data() + last.used;
            size = std::min(most, last.size - last.used);
            return true;
        }
    }
    at = staging_.get();
    size = std::min(most, kStaging);
    return true;
}

bool BodyStore::Commit(std::size_t n) {
    if (!spool_.IsOpen()) {
        pieces_.back().used += n;
        inMemory_ += n;
        size_ += n;
        return true;
    }
    if (!spool_.Append(staging_.get(), n))
        return false;
    size_ += n;
    return true;
}

unsigned char *BodyStore::Front(std::size_t n) {
    if (pieces_.empty() || pieces_.front().used < n) {
        // The front lies in several pieces or in the spool: one piece of it,
        // taken past the budget, as only a call about to start needs it.
        Piece front;
        front.bytes.reset(new unsigned char[n]);
        front.capacity = n;
        front.size = n;
        front.used = ReadAt(0, front.bytes.get(), n);
        std::fill(front.bytes.get() + front.used, front.bytes.get() + n, 0);
        front.counted = false;
        // The copy stands for the body's first n bytes; what the pieces
        // hold past them is read from them as before.
        pieces_.insert(pieces_.begin(), std::move(front));
        frontCopy_ = n;
    }
    return pieces_.front().Data();
}

unsigned char *BodyStore::Whole() noexcept {
    if (spool_.IsOpen() || frontCopy_ > 0 || pieces_.empty() || inMemory_ != size_)
        return nullptr;
    Piece &first = pieces_.front();
    if (first.used != size_ || first.capacity - first.used < kTail)
        return nullptr;
    first.Data()[first.used] = 0;
    return first.Data();
}

std::size_t BodyStore::ReadAt(std::uint64_t at, void *data, std::size_t size) const {
    auto *out = static_cast<unsigned char *>(data);
    std::size_t got = 0;
    // The pieces after a front copy hold the body from its start.
    std::uint64_t offset = 0;
    for (std::size_t i = frontCopy_ > 0 ? 1 : 0; i < pieces_.size() && got < size; ++i) {
        const Piece &piece = pieces_[i];
        if (at < offset + piece.used) {
            const auto from = static_cast<std::size_t>(at - offset);
            const std::size_t n = std::min(size - got, piece.used - from);
            std::memcpy(out + got, piece.Data() + from, n);
            got += n;
            at += n;
        }
        offset += piece.used;
    }
    if (got < size && spool_.IsOpen() && at >= spoolStart_)
        got += spool_.ReadAt(at - spoolStart_, out + got, size - got);
    return got;
}

} // namespace ostrel::host
