// Whether the datastores of the job's array snapshot are already mounted on
// the ESX host, under the names a mount gives them: another job, or the
// coordinator node, may have mounted them before this one.
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"

int CVMWareInfo::IsSnapAlreadyMountedOnEsx(const MountCtx& ctx) {
    if (SnapRoles::IndexingV2(ctx)) {
        if (IsAllDatastoreMounted(ctx)) {
            m_bAllDatastoresMounted = true;
            return 1;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Snap will get mounted to local kelq proxy");
        return 0;
    }
    if (!m_pBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No vCenter connection to look the datastores up");
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountSnapVolumes));
        return 0;
    }
    for (const SMVolumeInfo& volume : m_volSnapInfo.getVolumes()) {
        // The numbers as the snapshot manager writes them into the names of
        // the datastores it mounts.
        std::string name;
        GetdatastoreNameForMounting(volume.getSourceDevice(), std::to_string(volume.getJobId()),
                                    std::to_string(volume.getZenfoldId()), std::to_string(volume.getArchFileId()),
                                    name, std::string());
        VMInfoStructs::SDatastoreInfo ds;
        if (!m_pBridge->GetDSInfoForDS(name, std::string(), std::string(), 0, 0, ds)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "GetDSInfoForDS() failed for ds:[%s]", name.c_str());
            SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kMountSnapVolumes),
                           m_pBridge->GetLastErrorString());
            return 0;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore: [%s] already mounted on the ESX server", name.c_str());
    }
    return 1;
}
