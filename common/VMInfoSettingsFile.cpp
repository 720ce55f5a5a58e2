// Exported entry that names the library's settings file, so that an agent
// (or the demo) can keep logs and temporary files out of system folders.
#include "VMInfoExports.h"
#include "platform/config/ZXPlatformInfo.h"

extern "C" ZX_EXPORT void SetVMInfoSettingsFile(const char* path) {
    if (path && *path) ZXPlatformStore::SetSettingsFile(path);
}
