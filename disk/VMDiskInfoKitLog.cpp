// The kit's own log messages, received through the callbacks given at its
// initialisation and written to a log of their own.
#include <cstdio>
#include <cstring>

#include "disk/VMDiskInfo.h"

void CVMDiskInfo::_VixDiskLibDebugLogFunc(const char* fmt, va_list args) { _VixDiskLibGenericLogFunc(1, fmt, args); }

void CVMDiskInfo::_VixDiskLibWarnLogFunc(const char* fmt, va_list args) { _VixDiskLibGenericLogFunc(0, fmt, args); }

void CVMDiskInfo::_VixDiskLibPanicLogFunc(const char* fmt, va_list args) { _VixDiskLibGenericLogFunc(-1, fmt, args); }

void CVMDiskInfo::_VixDiskLibGenericLogFunc(int level, const char* fmt, va_list args) {
    // Runs on whatever thread the kit logs from: only this stack buffer and
    // the kit's log are touched.
    char message[2048];
    message[0] = '\0';
    if (fmt) vsnprintf(message, sizeof(message), fmt, args);
    size_t length = strlen(message);
    if (length == 0) return;
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) message[--length] = '\0';
    if (length <= 1) return;
    if (length <= 5 || strstr(message, "VMWARE SCSI Id:")) level = 2;
    try {
        c_vddkLog.DebugLvl(level, __PRETTY_FUNCTION__, "%s", message);
    } catch (...) {
        try {
            c_vddkLog.Error(__PRETTY_FUNCTION__, "Exception logging VixDiskLib message");
        } catch (...) {
        }
    }
}
