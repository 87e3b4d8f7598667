// Extensions the server must refuse to start with: one that lacks an
// export (BROKEN_NO_TERMINATE) and one whose GetExtensionVersion fails.

#include <isapi.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO *version) {
    version->dwExtensionVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
#ifdef BROKEN_VERSION_FAILS
    return FALSE;
#else
    return TRUE;
#endif
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *) {
    return HSE_STATUS_ERROR;
}

#ifndef BROKEN_NO_TERMINATE
EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
#endif
