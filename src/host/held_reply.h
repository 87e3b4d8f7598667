#pragma once
// Reply bytes a slow client has not taken yet when the extension writes
// them: held by the connection, within the memory budget that request
// bodies use, and sent from the network thread once the call has ended, so
// that WriteClient returns at once instead of holding the call's thread.

#include "body_store.h"
#include "socket_io.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::host {

class HeldReply {
public:
    // Held at most per connection; beyond it WriteClient waits as before.
    static constexpr std::size_t kMostPerConnection = 1 << 20;

    explicit HeldReply(BodyMemory &memory) noexcept : memory_(memory) {}
    ~HeldReply() { Release(); }
    HeldReply(const HeldReply &) = delete;
    HeldReply &operator=(const HeldReply &) = delete;

    bool Empty() const noexcept { return bytes_.empty(); }
    // Keeps the pieces' bytes from `skip` on; false (and nothing kept) past
    // the limits.
    bool Hold(std::span<const SendPiece> pieces, std::size_t skip);
    std::string_view Bytes() const noexcept { return bytes_; }
    void Release() noexcept;

private:
    BodyMemory &memory_;
    std::string bytes_;
    std::size_t counted_ = 0; // taken from memory_
};

} // namespace ostrel::host
