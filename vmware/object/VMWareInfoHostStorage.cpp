// Storage an array snapshot involves, as the ESX hosts see it: adapter
// rescans, device lists and datastore records, straight from the bridge.
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

using namespace VMInfoStructs;

// A failed rescan is a soft failure: callers go on with what the host
// already sees, so the answer stays 1 and only the details are kept.
int CVMWareInfo::RefreshHostAdapter(const std::string& host, std::vector<SHostStorageAdapterInfo> adapters,
                                    std::vector<SDatastoreInfo>& datastores) {
    for (const SHostStorageAdapterInfo& adapter : adapters) {
        if (m_pBridge->RefreshHostAdapter(host, adapter, datastores)) continue;
        m_evDebug.Error(__PRETTY_FUNCTION__, "RefreshHostAdapter() failed..Soft Failure!!");
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        break;
    }
    return 1;
}

int CVMWareInfo::GetDeviceList(const std::string& host, const std::string& device, std::vector<SSCSILunInfo>& luns) {
    if (m_pBridge->GetDeviceList(host, device, luns)) return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "GetDeviceList() failed..Soft Failure!!");
    SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
    return 0;
}

int CVMWareInfo::GetDSInfoForDS(const std::string& name, const std::string& uuid, const std::string& host,
                                UINT64 mask, int n, SDatastoreInfo& ds) {
    return m_pBridge->GetDSInfoForDS(name, uuid, host, mask, n, ds);
}
