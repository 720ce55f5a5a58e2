// ESX hosts whose allocated-block queries failed for good: they stay marked
// for the life of the process, so later queries on them give up at once.
#include "disk/VMDiskInfo.h"

void CVMDiskInfo::MarkHostAsNFCDisabled(const std::string& host) {
    ZxCriticalSectionLock lock(&c_nfcDisabledHostsLock);
    if (c_nfcDisabledHosts.insert(host).second)
        EvDebug().Error(__PRETTY_FUNCTION__, "Marking host [%s] as NFC disabled", host.c_str());
}

bool CVMDiskInfo::IsHostMarkedAsNFCDisabled(const std::string& host) {
    ZxCriticalSectionLock lock(&c_nfcDisabledHostsLock);
    return c_nfcDisabledHosts.count(host) != 0;
}
