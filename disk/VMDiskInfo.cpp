#include "disk/VMDiskInfo.h"

#include "platform/log/EvDebug.h"

CVMDiskInfo::CVMDiskInfo() {}

CVMDiskInfo::~CVMDiskInfo() {}

void CVMDiskInfo::Startup() {}

void CVMDiskInfo::Shutdown() {
    // The disk kit is not loadable yet, so there is nothing it could end.
    EvDebug().Error(__PRETTY_FUNCTION__, "The disk access layer is not available");
}
