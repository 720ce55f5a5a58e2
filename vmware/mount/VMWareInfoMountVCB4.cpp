// The streaming backup mount: one machine readied for a block-level backup
// through the disk kit. The steps run in a fixed order over one working
// record; the first that fails ends the mount with the last error set, and
// the dispatcher then unmounts whatever was opened.
#include "vmware/mount/VMWareInfoMountVCB4.h"

#include <string>

#include "platform/base/FXString.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

int CVMWareInfo::_MountVM_VCB4(const MountCtx& ctx, int attempt) {
    SMountVCB4Work w(ctx, attempt);
    const bool mounted = _VCB4PrepareSources(w) && _VCB4FindVM(w) && _VCB4CheckVM(w) &&
                         (w.done || (_VCB4SettleCBT(w) && _VCB4BringConfigFile(w) && _VCB4DecideSnapshot(w) &&
                                     _VCB4CreateSnapshot(w) && _VCB4Connect(w) && _VCB4OpenDisks(w) &&
                                     _VCB4EndDiskPhase(w) && _VCB4DownloadVMFiles(w) && _VCB4WriteCatalogAndTags(w)));
    return mounted ? 1 : 0;
}

void CVMWareInfo::_VCB4EnsureError(int code) {
    if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE)
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(code));
}

bool CVMWareInfo::GetSVMInfoFromXML(const std::string& guid, VMInfoStructs::SVMInfo& vm) {
    for (const auto& ds : m_vecMetadataDatastores) {
        for (const auto& candidate : ds.vecVMs) {
            if (FXString::CompareNoCase(candidate.strVMGuid, guid) == 0) {
                vm = candidate;
                return true;
            }
        }
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "VM Guid: [%s] not found in backup XML", guid.c_str());
    return false;
}

bool CVMWareInfo::DoesVMHaveIndependentDisk(const std::string& guid) {
    VMInfoStructs::SVMInfo vm;
    if (!GetSVMInfoFromXML(guid, vm)) return false;
    for (const auto& disk : vm.fileLayout.vecDisks)
        if (disk.bIndependent) return true;
    return false;
}

void CVMWareInfo::LogServerTimes(const std::string& host) {
    const std::string serverTime = m_pBridge->GetCurrentTimeOnServer();
    const std::string hostTime = host.empty() ? std::string() : m_pBridge->GetCurrentTimeOnHost(host);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Time on vCenter: [%s], Host [%s]: [%s]", serverTime.c_str(), host.c_str(),
                    hostTime.c_str());
}
