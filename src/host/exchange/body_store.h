#pragma once
// Where a request body waits for its call: in memory while the budget that
// all connections share allows, beyond it in an unnamed temporary file that
// the system removes when it is closed, whatever ends the process, within
// the temporary disk's budget. The call then reads it from here and never
// waits on the client.

#include "exchange/growing_block.h"
#include "transport/byte_budget.h"
#include "transport/spool_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::host {

class BodyStore {
public:
    BodyStore(ByteBudget &memory, ByteBudget &disk) noexcept : memory_(memory), disk_(disk) {}
    ~BodyStore() { Release(); }
    BodyStore(const BodyStore &) = delete;
    BodyStore &operator=(const BodyStore &) = delete;

    // Empty again; memory kept up to `keep` bytes (what every body needs first).
    void Clear(std::size_t keep);
    void Release() { Clear(0); }
    // For the next body: `front` bytes will be wanted in one piece, and
    // about `expected` in all; exactly that many when `exact` (an announced
    // length), so that it can be had in one piece (Whole).
    void Expect(std::size_t front, std::uint64_t expected, bool exact = false) noexcept;

    // Room for up to `most` next bytes; on the network thread, then Commit.
    // false: neither memory nor a file could be had.
    bool Room(std::size_t most, unsigned char *&at, std::size_t &size);
    // The n bytes written at Room's place belong to the body. false: the
    // file refused them.
    bool Commit(std::size_t n);

    // Whether a body of n bytes would find room now, in memory and on disk
    // together (others may take it first).
    bool Fits(std::uint64_t n) const noexcept;

    std::uint64_t Size() const noexcept { return size_; }
    // Makes the first n bytes (n <= Size()) contiguous in memory and returns them.
    unsigned char *Front(std::size_t n);
    // Copies up to size bytes from offset `at`; returns how many.
    std::size_t ReadAt(std::uint64_t at, void *data, std::size_t size) const;
    // The whole body, when one piece of memory holds it, followed by a zero
    // byte and kTail writable bytes in all; nullptr otherwise.
    unsigned char *Whole() noexcept;

    // What Whole gives past the body's end.
    static constexpr std::size_t kTail = 16;

private:
    // Memory comes in pieces that grow as the body does, so that none is
    // copied to make room and a stalled body holds little more than it sent.
    // The first piece of a body of announced length may grow to all of it
    // (and the tail): in place, or its pages moved rather than copied, taken
    // from the budget step by step as the body arrives, as further pieces
    // would be. So it stays one piece for the extension while it costs
    // address space, like memory, only as far as the body has come.
    struct Piece {
        std::unique_ptr<unsigned char[]> bytes; // a piece of fixed size, or
        GrowingBlock block;                     // the one that grows
        std::size_t capacity = 0;               // what it may hold at most
        std::size_t size = 0;                   // usable, as taken from memory_ when counted
        std::size_t used = 0;
        bool counted = true; // taken from memory_
        unsigned char *Data() const noexcept { return bytes ? bytes.get() : block.Data(); }
    };

    bool Grow();
    bool StartSpool();
    void FreePieces(std::size_t keep);

    ByteBudget &memory_;
    ByteBudget &disk_;
    std::vector<Piece> pieces_; // the body's first `inMemory_` bytes
    std::size_t front_ = 0;
    std::size_t frontCopy_ = 0; // pieces_[0] is a copy of the body's first bytes
    std::uint64_t expected_ = 0;
    bool exact_ = false;
    std::size_t inMemory_ = 0;
    std::uint64_t size_ = 0;
    SpoolFile spool_;              // bytes from spoolStart_ on, once memory ran out
    std::uint64_t spoolStart_ = 0; // the body offset of the spool's first byte
    std::unique_ptr<unsigned char[]> staging_;
};

} // namespace ostrel::host
