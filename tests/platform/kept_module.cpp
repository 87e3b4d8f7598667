// A module that can ask to be kept loaded, for the test of KeepModuleLoaded:
// the platform code it calls is linked into it, as into the extension.

#include "platform/module_file_name.h"

extern "C" __attribute__((visibility("default"))) void KeepThisModuleLoaded() {
    ostrel::platform::KeepModuleLoaded();
}
