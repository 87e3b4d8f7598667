// The library's entry: load and unload, and the three exports the web server
// finds by name.

#include "ostrel_helper_library.h"

#include <isapi.h>

#include <new>
#include <utility>

namespace {

using ostrel::app::TOstrelHelperLibrary;

// The one lifetime object. Its storage is never destroyed by the C++
// run-time: only unload ends the object, whatever order the process's exit
// clean-up takes.
alignas(TOstrelHelperLibrary) unsigned char libraryStorage[sizeof(TOstrelHelperLibrary)];
TOstrelHelperLibrary *library = nullptr; // lives in libraryStorage

__attribute__((constructor)) void ProcessAttach() {
    try {
        library = ::new (static_cast<void *>(libraryStorage)) TOstrelHelperLibrary();
    } catch (...) {
        library = nullptr; // every export then refuses
    }
}

// Runs before the run-time's own clean-up of this library, so everything the
// application uses is still there.
__attribute__((destructor)) void ProcessDetach() {
    if (TOstrelHelperLibrary *ending = std::exchange(library, nullptr))
        ending->~TOstrelHelperLibrary();
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO *pVer) {
    return library ? library->GetExtensionVersion(pVer) : FALSE;
}

__attribute__((visibility("default"))) DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *pECB) {
    return library ? library->HttpExtensionProc(pECB) : HSE_STATUS_ERROR;
}

__attribute__((visibility("default"))) BOOL TerminateExtension(DWORD dwFlags) {
    return library ? library->TerminateExtension(dwFlags) : TRUE;
}

} // extern "C"
