#pragma once
// Keeping to the connection limit while accepting: at the limit, connections
// that deserve their slot least are asked to close, a batch at a time (as
// nginx frees reusable connections), so that the scan of the registry is
// not paid on every accept.

#include "listen/connection_registry.h"

#include <cstddef>

namespace ostrel::host {

// Connections asked to close at once when the limit is reached: a share of
// the limit, from 1 to 32.
std::size_t EvictionBatch(std::size_t limit);

// Whether one more connection fits without making room.
bool HasRoom(const ConnectionRegistry &registry, std::size_t limit);
// With a connection waiting to be accepted and no room: asks the least
// deserving to close; whether the waiting one may be accepted now.
bool MakeRoom(ConnectionRegistry &registry, std::size_t limit);

} // namespace ostrel::host
