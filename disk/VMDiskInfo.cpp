#include "disk/VMDiskInfo.h"

#include "platform/log/EvDebug.h"

#include <atomic>

namespace {
std::atomic<int> g_chosenVDDKVersion{0};
}

CVMDiskInfo::CVMDiskInfo() {}

void CVMDiskInfo::DetectVDDKVersionFromConnection(int apiVersion) {
    int version = 0;
    if (apiVersion > 700)
        version = 701;
    else if (apiVersion == 700)
        version = 700;
    else if (apiVersion >= 650)
        version = 673;
    g_chosenVDDKVersion = version;
    EvDebug().Debug(__PRETTY_FUNCTION__, "Disk kit version [%d] chosen: vCenter Version %d", version, apiVersion);
}

int CVMDiskInfo::GetChosenVDDKVersion() { return g_chosenVDDKVersion; }

CVMDiskInfo::~CVMDiskInfo() {}

void CVMDiskInfo::Startup() {}

void CVMDiskInfo::Shutdown() {
    // The disk kit is not loadable yet, so it was never loaded and there is
    // nothing to end: not an error.
    EvDebug().Debug(__PRETTY_FUNCTION__, "The disk kit was not loaded; nothing to end");
}
