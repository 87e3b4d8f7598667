#pragma once
// Reply bytes a slow client has not taken yet when the extension writes
// them: held by the connection and sent from the network thread once the
// call has ended, so that WriteClient returns at once instead of holding the
// call's thread. The first of them wait in memory, within the budget that
// request bodies use; the rest in a temporary file, within the temporary
// disk's budget, so that a large file sent to a slow client costs neither a
// thread nor its size in memory. Past either budget a write is not held.

#include "transport/byte_budget.h"
#include "transport/socket_io.h"
#include "transport/spool_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::host {

class HeldReply {
public:
    // Held in memory at most per connection; the rest goes to the file.
    static constexpr std::size_t kMostInMemory = 1 << 20;
    // Held at most per connection in all; beyond it WriteClient waits for
    // the client as it would without holding.
    static constexpr std::uint64_t kMostPerConnection = std::uint64_t{256} << 20;
    // Given for one send at most, from memory or read from the file.
    static constexpr std::size_t kChunk = 65536;

    HeldReply(ByteBudget &memory, ByteBudget &disk) noexcept : memory_(memory), disk_(disk) {}
    ~HeldReply() { Release(); }
    HeldReply(const HeldReply &) = delete;
    HeldReply &operator=(const HeldReply &) = delete;

    // Nothing is left to send.
    bool Empty() const noexcept;
    // Keeps the pieces' bytes from `skip` on, after those held before;
    // false (and none of them kept) past the limits, or when neither memory
    // nor the file takes them.
    bool Hold(std::span<const SendPiece> pieces, std::size_t skip);
    // The next bytes to send, in order; false when the file cannot give
    // them back. Empty only when Empty().
    bool Next(std::string_view &bytes);
    // The first n bytes of the last Next have been sent.
    void Sent(std::size_t n) noexcept;
    void Release() noexcept;

private:
    bool HoldInMemory(PieceCursor rest, std::size_t n);
    bool HoldInFile(PieceCursor rest);
    void ReleaseMemory() noexcept;

    ByteBudget &memory_;
    ByteBudget &disk_;
    std::string bytes_; // held first
    std::size_t bytesSent_ = 0;
    std::size_t counted_ = 0; // taken from memory_
    SpoolFile file_;          // held after bytes_
    std::uint64_t fileRead_ = 0;
    std::unique_ptr<char[]> chunk_; // read from file_, from chunkSent_ to chunkSize_ still to send
    std::size_t chunkSize_ = 0;
    std::size_t chunkSent_ = 0;
};

} // namespace ostrel::host
