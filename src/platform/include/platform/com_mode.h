#pragma once
// COM initialisation, reduced to what the system observes: each thread keeps
// a record of the threading mode it initialised COM in and how many
// initialisations are still open. There are no COM objects on Linux.

#include <atomic>
#include <cstdint>

namespace ostrel::platform {

inline constexpr int COINIT_MULTITHREADED = 0x0;
inline constexpr int COINIT_APARTMENTTHREADED = 0x2;

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

// The process-wide COM threading mode used wherever the system initialises
// COM itself; -1 until start-up sets it.
extern std::atomic<int> CoInitFlags;

// Initialises COM on the calling thread: S_OK the first time, S_FALSE when it
// is already initialised in the same mode (one more CoUninitialize is due),
// RPC_E_CHANGED_MODE, with nothing recorded, when it is in the other mode.
// Only the apartment bit of `coInit` selects the mode.
HRESULT CoInitializeEx(int coInit);
// Ends one initialisation of the calling thread; nothing when none is open.
void CoUninitialize();

struct ComThreadRecord {
    int mode = -1;     // COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED; -1 when not initialised
    int openCount = 0; // initialisations not yet ended
};
ComThreadRecord CurrentComThreadRecord();

} // namespace ostrel::platform
