// Where a full-VM restore creates its machine when a vCloud Director server
// stands in front of the vCenter: the org vDC's resource pool and storage
// profile decide, and a vCloud backup's machine takes a name of its own
// when the host already has one of that name.
#include <string>
#include <vector>

#include "common/GuidUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SDatastoreInfo;
using VMInfoStructs::SVMInfo;
using ZxRestore::Code;

void CVMWareInfo::_NameCloudRestoreVM(const RestoreCtx& ctx) {
    const VMInfoStructs::EVMInfoError before = GetLastVMError();
    SVMInfo existing;
    const bool taken = GetVMInfoForVM(ctx.m_strVMName, "", ctx.m_strDestHost, 0, 0, existing) != 0;
    // Not finding the name is the answer hoped for, not an error of the restore.
    SetLastVMError(before);
    if (!taken) return;
    std::string name = ctx.m_strVMName, guid;
    CVMWareCloudInfo::GetVMNameWithoutGuid(name);
    CreateGuid(guid);
    name += " (" + guid + ")";
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "vCloud special handling: VM with name [%s] exists in vCenter, changing the new vm name to [%s]",
                    ctx.m_strVMName.c_str(), name.c_str());
    ctx.m_strVMName = name;
}

bool CVMWareInfo::_PlaceCloudRestoreVM(const RestoreCtx& ctx) {
    const VCloudCtx& cloud = ctx.m_vcloudCtx;
    std::string pool;
    if (m_pCloudInfo->GetResourcePoolForOrgVDC(cloud.m_strOrgVdc, pool) && !pool.empty())
        ctx.m_strDestResourcePool = pool;
    std::string host, poolDatastore;
    if (!m_pBridge->SelectDatastoreFromResourcePool(ctx.m_strDestResourcePool, host, poolDatastore)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to select a datastore from resource pool [%s]",
                        ctx.m_strDestResourcePool.c_str());
        SetLastVMError(Code(ErrorCodes::kCreateVM), "Unable to select a datastore from the resource pool");
        return false;
    }
    std::string datastore = poolDatastore;
    if (!ctx.m_bInPlace && !cloud.m_strStorageProfileRef.empty()) {
        SDatastoreInfo profile;
        if (!m_pCloudInfo->GetDatastoreInfo(cloud.m_strStorageProfileRef, cloud.m_strOrgVdc, profile)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get storage profile for [%s]. Soft failure...",
                            cloud.m_strStorageProfile.c_str());
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Storage profile selected for restore:[%s]",
                            cloud.m_strStorageProfile.c_str());
            std::vector<std::string> names;
            if (!m_pCloudInfo->GetAssociatedDatastoreListForVdc(cloud.m_strOrgVdc, names)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get associated datastores for vDC:[%s]",
                                cloud.m_strOrgVdc.c_str());
                // A failed restore names what failed.
                SetLastVMError(Code(ErrorCodes::kCreateVM),
                               "Unable to get the datastores of vDC [" + cloud.m_strOrgVdc + "] from vCloud");
                return false;
            }
            std::vector<SDatastoreInfo> candidates;
            if (!m_pBridge->GetCompatibleDatastoresForStoragePolicy(profile.strField7, names, candidates)) {
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "Failed to get datastore list for storage profile. Soft failure...");
            } else if (SDatastoreInfo* roomiest = SDatastoreInfo::FindDatastoreByFreeSpace(candidates)) {
                datastore = roomiest->strName;
            } else {
                // No machine is created on a datastore without a name.
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "No datastore of storage profile [%s] has free space, keeping datastore [%s]",
                                cloud.m_strStorageProfile.c_str(), poolDatastore.c_str());
            }
        }
    }
    ctx.m_strDestDatastore = datastore;
    ctx.m_strDestHost = host;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Hostname: [%s] and Datastore: [%s] are set for the resource pool: [%s].",
                    host.c_str(), poolDatastore.c_str(), ctx.m_strDestResourcePool.c_str());
    return true;
}
