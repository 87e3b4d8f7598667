#pragma once
// The one reference through which a process-wide object is reached: made by
// Create, handed out by Instance (or kept by a THeldCopy), taken away once by
// Take.

#include "platform/adaptive_mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ostrel::rest {

template <class T>
class TProcessSingleton {
public:
    // Makes the object unless there is one already.
    template <class... Args>
    static void Create(Args &&...args) {
        TSlot &slot = Slot();
        std::lock_guard guard(slot.lock);
        if (slot.instance)
            return;
        slot.instance = std::make_shared<T>(std::forward<Args>(args)...);
        slot.version.fetch_add(1, std::memory_order_release);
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
        if (taken)
            slot.version.fetch_add(1, std::memory_order_release);
        return taken;
    }

    // A holder's own copy of the reference, read again only once Create or
    // Take has changed it, so that a caller on every request shares no lock
    // and no count with other threads. Until then it keeps a taken object
    // alive, as any holder may. For one holder that serves one request at a
    // time: the copy itself has no lock.
    class THeldCopy {
    public:
        // Valid until the next call.
        const std::shared_ptr<T> &Current() {
            const std::uint64_t version = Slot().version.load(std::memory_order_acquire);
            if (version != version_) {
                // Read after the version: should it change meanwhile, the
                // next call reads again.
                instance_ = Instance();
                version_ = version;
            }
            return instance_;
        }

    private:
        std::uint64_t version_ = 0; // never a slot's version
        std::shared_ptr<T> instance_;
    };

private:
    struct TSlot {
        // Taken for a moment by Create, Instance and Take.
        platform::AdaptiveMutex lock;
        std::shared_ptr<T> instance;
        std::atomic<std::uint64_t> version{1}; // changes with every change of `instance`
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
