/*
 * Copies unsent reply bytes into one string and counts them against a shared memory budget until
 * Release.
 */
#include "held_reply.h"

namespace ostrel::host {

bool HeldReply::Hold(std::span<const SendPiece> pieces, std::size_t skip) {
    std::size_t total = 0;
    for (const SendPiece &piece : pieces)
        total += piece.size;
    // skip must not exceed total, or n wraps. Pieces of 10 and 20 with skip 15 keep the second's
    // last 15.
    const std::size_t n = total - skip;
    if (bytes_.size() + n > kMostPerConnection || !memory_.Take(n))
        return false;
    // Counted before the append, so Release gives the bytes back even if that throws.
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

void HeldReply::Release() noexcept {
    memory_.Give(counted_);
    counted_ = 0;
    // The swap frees the storage, which clear() may keep.
    std::string().swap(bytes_);
}

} // namespace ostrel::host
