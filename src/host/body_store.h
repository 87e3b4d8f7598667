#pragma once
// Where a request body waits for its call: in memory while the budget that
// all connections share allows, beyond it in an unnamed temporary file that
// the system removes when it is closed, whatever ends the process. The
// call then reads it from here and never waits on the client.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::host {

// Bytes of request bodies held in memory, all connections together.
class BodyMemory {
public:
    explicit BodyMemory(std::uint64_t limit) noexcept : limit_(limit) {}
    bool Take(std::uint64_t n) noexcept;
    void Give(std::uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::uint64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

class BodyStore {
public:
    explicit BodyStore(BodyMemory &memory) noexcept : memory_(memory) {}
    ~BodyStore() { Release(); }
    BodyStore(const BodyStore &) = delete;
    BodyStore &operator=(const BodyStore &) = delete;

    // Empty again; memory kept up to `keep` bytes (what every body needs first).
    void Clear(std::size_t keep);
    void Release() { Clear(0); }
    // For the next body: `front` bytes will be wanted in one piece, and
    // about `expected` in all.
    void Expect(std::size_t front, std::uint64_t expected) noexcept;

    // Room for up to `most` next bytes; on the network thread, then Commit.
    // false: neither memory nor a file could be had.
    bool Room(std::size_t most, unsigned char *&at, std::size_t &size);
    // The n bytes written at Room's place belong to the body. false: the
    // file refused them.
    bool Commit(std::size_t n);

    std::uint64_t Size() const noexcept { return size_; }
    // Makes the first n bytes (n <= Size()) contiguous in memory and returns them.
    unsigned char *Front(std::size_t n);
    // Copies up to size bytes from offset `at`; returns how many.
    std::size_t ReadAt(std::uint64_t at, void *data, std::size_t size) const;

private:
    // Memory comes in pieces that grow as the body does, so that none is
    // copied to make room and a stalled body holds little more than it sent.
    struct Piece {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
        std::size_t used = 0;
        bool counted = true; // taken from memory_
    };

    bool Grow();
    bool StartSpool();
    void FreePieces(std::size_t keep);

    BodyMemory &memory_;
    std::vector<Piece> pieces_; // the body's first `inMemory_` bytes
    std::size_t front_ = 0;
    std::size_t frontCopy_ = 0; // pieces_[0] is a copy of the body's first bytes
    std::uint64_t expected_ = 0;
    std::size_t inMemory_ = 0;
    std::uint64_t size_ = 0;
    int spool_ = -1;               // bytes from spoolStart_ on, once memory ran out
    std::uint64_t spoolStart_ = 0; // the body offset of the spool's first byte
    std::unique_ptr<unsigned char[]> staging_;
};

} // namespace ostrel::host
