#include "platform/com_mode.h"

namespace ostrel::platform {

constinit std::atomic<int> CoInitFlags{-1};

namespace {
// Plain values: a thread-local with a destructor would keep the extension
// library from being unloaded while threads live.
thread_local constinit ComThreadRecord threadRecord{};
} // namespace

HRESULT CoInitializeEx(int coInit) {
    int mode = (coInit & COINIT_APARTMENTTHREADED) != 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (threadRecord.openCount == 0) {
        threadRecord = ComThreadRecord{mode, 1};
        return S_OK;
    }
    if (threadRecord.mode != mode)
        return RPC_E_CHANGED_MODE;
    ++threadRecord.openCount;
    return S_FALSE;
}

void CoUninitialize() {
    if (threadRecord.openCount == 0)
        return;
    if (--threadRecord.openCount == 0)
        threadRecord.mode = -1;
}

ComThreadRecord CurrentComThreadRecord() {
    return threadRecord;
}

} // namespace ostrel::platform
