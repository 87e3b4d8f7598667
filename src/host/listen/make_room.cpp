#include "listen/make_room.h"

#include <algorithm>

namespace ostrel::host {

std::size_t EvictionBatch(std::size_t limit) {
    return std::clamp<std::size_t>(limit / 256, 1, 32);
}

bool HasRoom(const ConnectionRegistry &registry, std::size_t limit) {
    return registry.Staying() < limit && registry.Count() < limit + EvictionBatch(limit);
}

bool MakeRoom(ConnectionRegistry &registry, std::size_t limit) {
    const std::size_t batch = EvictionBatch(limit);
    // Connections asked to close may not all have gone yet; the descriptors
    // kept beside the limit cover them, up to one more batch.
    if (registry.Count() >= limit + batch)
        return false;
    if (registry.Staying() < limit)
        return true;
    return registry.Evict(batch) > 0;
}

} // namespace ostrel::host
