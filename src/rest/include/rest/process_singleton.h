#pragma once
// The one reference through which a process-wide object is reached: made by
// Create, handed out by Instance, taken away once by Take.

#include "platform/adaptive_mutex.h"

#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ostrel::rest {

template <class T> class TProcessSingleton {
public:
    // Makes the object unless there is one already.
    template <class... Args> static void Create(Args &&...args) {
        TSlot &slot = Slot();
        std::lock_guard guard(slot.lock);
        if (!slot.instance) slot.instance = std::make_shared<T>(std::forward<Args>(args)...);
    }
    static std::shared_ptr<T> Instance() {
        TSlot &slot = Slot();
        std::lock_guard guard(slot.lock);
        return slot.instance;
    }
    // The reference, leaving none behind; null when it was taken already.
    static std::shared_ptr<T> Take() {
        std::shared_ptr<T> taken;
        TSlot &slot = Slot();
        std::lock_guard guard(slot.lock);
        taken.swap(slot.instance);
        return taken;
    }

private:
    struct TSlot {
        // Every request takes it for a moment: spinning beats sleeping.
        platform::AdaptiveMutex lock;
        std::shared_ptr<T> instance;
    };
    // Never destroyed by the C++ run-time: the library's unload and the
    // process's exit run their clean-up in different orders, and Take must
    // find the reference intact in both.
    static TSlot &Slot() {
        alignas(TSlot) static unsigned char storage[sizeof(TSlot)];
        static TSlot *const slot = ::new (static_cast<void *>(storage)) TSlot();
        return *slot;
    }
};

} // namespace ostrel::rest
