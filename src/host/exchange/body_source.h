#pragma once
// A request's body as its extension call reads it, whatever protocol carried
// it: what the host received into its body store before the call, and how
// the body ended. The protocol fills the store on its network thread and
// ends the body before the call starts; the call's start publishes it to the
// call's thread, which alone reads it until the call has ended.

#include "exchange/body_store.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace ostrel::host {

enum class BodyEnd {
    Complete, // every byte the request announced, or a chunked body's end
    CutShort, // the client ended before that: what arrived is all there is
};

class BodySource {
public:
    // preloadBytes: how much of a body the call is handed in one piece
    // (lpbData), and the memory kept from one body to the next for it.
    BodySource(ByteBudget &memory, ByteBudget &disk, std::size_t preloadBytes) noexcept
        : store_(memory, disk), preloadBytes_(preloadBytes) {}

    // --- the protocol, on its network thread
    BodyStore &Store() noexcept { return store_; }
    // Empty for the next request, keeping the memory the preload needs.
    void Clear();
    // Empty, keeping nothing (an idle connection).
    void Release();
    // All there is has arrived; from now on it is the call's.
    void Finish(BodyEnd end) noexcept { end_ = end; }

    // --- the call
    BodyEnd End() const noexcept { return end_; }
    std::uint64_t Size() const noexcept { return store_.Size(); }
    std::size_t PreloadSize() const noexcept;
    // The preload in one piece, nullptr for an empty body. Reads begin after it.
    unsigned char *Preload();
    // The whole body, when one piece of memory holds it (see BodyStore::Whole).
    unsigned char *Whole() noexcept { return store_.Size() > 0 ? store_.Whole() : nullptr; }
    // Bytes not yet read: none once the whole body has been lent.
    std::uint64_t Left() const noexcept { return lent_ ? 0 : store_.Size() - readPos_; }
    // The next bytes after the preload, up to size; got 0 at the end. Fails
    // when the store cannot give back bytes it holds.
    boost::system::error_code Read(void *data, std::size_t size, std::size_t &got);
    // The call has the whole body (Whole) and reads no more of it.
    void Lent() noexcept { lent_ = true; }

private:
    BodyStore store_;
    const std::size_t preloadBytes_;
    std::uint64_t readPos_ = 0;
    bool lent_ = false;
    BodyEnd end_ = BodyEnd::Complete;
};

} // namespace ostrel::host
