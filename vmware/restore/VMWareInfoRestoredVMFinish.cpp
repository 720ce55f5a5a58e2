// Finishing steps of a restored machine that its callers run independently:
// storage policies, first-class disks, the revert to the snapshot taken
// before writing and the start of the disk mapper. None sets a last error;
// the callers go on whatever they answer.
#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/DiskMapper.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

// Collects policies from the saved catalog and attaches them to the machine and its disks in one
// bridge call. Returns 1 when the policies were attached or there was nothing to do, and 0 when
// the catalog cannot be loaded or the bridge refuses.
int CVMWareInfo::_RestoreVMStoragePolicies(const RestoreCtx& ctx) {
    // The setting defaults to 1, so policies are restored unless it is set to 0. Skipping is not a
    // failure.
    if (ctx.m_bBLRRestore || ctx.m_bConvert ||
        ZXPlatformInfo().getNumber("VirtualServer", "bRestoreVMStoragePolicies", 1u) == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Storage policies are not restored for VM [%s]", ctx.m_strVMName.c_str());
        return 1;
    }
    VMXFile catalog;
    if (!catalog.LoadFile("catalog", ctx.m_strConfigFolder, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Filed to load catalog file");
        return 0;
    }
    const std::string vmPolicyName = catalog.GetValue("vmStoragePolicyName");
    const std::string vmPolicyId = catalog.GetValue("vmStoragePolicyId");
    if (!vmPolicyName.empty() || !vmPolicyId.empty())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Attaching VM Storage Policy [%s/%s] to VM [%s]", vmPolicyName.c_str(),
                        vmPolicyId.c_str(), ctx.m_strVMName.c_str());
    int diskPolicies = 0;
    // Taken by reference on purpose: the policy is stored in the context's own disk list, and that
    // list is what the bridge receives below.
    for (VMInfoStructs::SDisk& disk : ctx.m_newVMInfo.vecDisks) {
        // The catalog keys use the device node: bus type "scsi", bus 0 and unit 1 give "scsi0:1",
        // and so "disk.scsi0:1.vmStoragePolicyName". The lookup therefore depends on the restored
        // disk having the same node as in the catalog.
        const std::string node =
            disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber);
        const std::string name = catalog.GetValue("disk." + node + ".vmStoragePolicyName");
        const std::string id = catalog.GetValue("disk." + node + ".vmStoragePolicyId");
        // Name and id are replaced separately, and only by a value that is present. A policy
        // already held by the disk record survives a missing entry and is still counted and
        // attached.
        if (!name.empty()) disk.strStoragePolicyName = name;
        if (!id.empty()) disk.strStoragePolicyId = id;
        if (disk.strStoragePolicyName.empty() && disk.strStoragePolicyId.empty()) continue;
        ++diskPolicies;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Attaching VM Storage Policy [%s/%s] to disk [%s] key [%d]",
                        disk.strStoragePolicyName.c_str(), disk.strStoragePolicyId.c_str(), node.c_str(),
                        static_cast<int>(disk.nDeviceKey));
    }
    // With no policy for the machine or any disk, the bridge is not called at all.
    if (vmPolicyName.empty() && vmPolicyId.empty() && diskPolicies == 0) return 1;
    // The whole disk list is passed, including disks for which no policy was found.
    if (!m_pBridge->AttachVMStoragePolicyToVMAndDisks(ctx.m_strVMName, ctx.m_strNewVMGuid, vmPolicyName, vmPolicyId,
                                                      ctx.m_newVMInfo.vecDisks)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to attach VM storage policy to VM. Error [%s]",
                        m_pBridge->GetLastErrorString().c_str());
        return 0;
    }
    return 1;
}

void CVMWareInfo::SaveFirstClassDisks(const RestoreCtx& ctx) {
    // Fills the map that RegisterFirstClassDisks works through, so it has to run first. The null
    // test comes before the call through the pointer. A failed query is not reported, and an empty
    // map later means nothing is registered.
    if (m_pDiskInfo &&
        m_pDiskInfo->GetFirstClassDisksForVM(ctx.m_newVMInfo.strVMName, ctx.m_newVMInfo.strVMGuid,
                                             m_mapFirstClassDisks) &&
        !m_mapFirstClassDisks.empty())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Delaying registration of [%zd] First Class Disks",
                        m_mapFirstClassDisks.size());
}

void CVMWareInfo::RegisterFirstClassDisks(const RestoreCtx& ctx) {
    // Each disk stands alone: a path that cannot be parsed is skipped and a refused registration
    // is logged, and the loop goes on. The map is not cleared, so a second call would register the
    // same entries again.
    for (const auto& entry : m_mapFirstClassDisks) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Registering [%s] as a First Class Disk", entry.first.c_str());
        CWqString datastore, folder, file;
        if (!VMwareUtils::ParseVMFileName(entry.first.c_str(), datastore, folder, file)) continue;
        // The bridge takes file, folder and datastore, the reverse of the order in which the
        // parser returns them.
        if (!m_pBridge->RegisterFirstClassDisk(file.str(), folder.str(), datastore.str(),
                                               ctx.m_newVMInfo.strDatacenterName, entry.second))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to register [%s] as a First Class Disk. Error [%s]",
                            entry.first.c_str(), m_pBridge->GetLastErrorString().c_str());
    }
}

bool CVMWareInfo::RevertVMToLatestSnapshot(const RestoreCtx& ctx) {
    // The snapshot's name serves as a sign that one was taken and is not passed to the bridge,
    // which reverts to the machine's current snapshot. An empty name means there is nothing to
    // undo.
    if (ctx.m_strReplicationSnapshot.empty()) return true;
    const char* name = ctx.m_strVMName.c_str();
    const char* guid = ctx.m_strNewVMGuid.c_str();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Reverting Snapshot of VM [%s] Guid [%s]", name, guid);
    if (m_pBridge->RevertToCurrentSnapshot(ctx.m_strVMName, ctx.m_strNewVMGuid))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully Reverted Snapshot of VM [%s] Guid [%s]", name, guid);
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to revert snapshot of VM [%s] Guid [%s]. Error [%s]", name, guid,
                        m_pBridge->GetLastErrorString().c_str());
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Snapshot of VM [%s] Guid [%s]", name, guid);
    // Must follow the revert: removing a snapshot in vSphere keeps the disks' present contents,
    // and the earlier state can then no longer be reached. Removal is attempted even if the revert
    // failed, and neither outcome changes the returned true.
    if (m_pBridge->RemoveSnapshots(ctx.m_strVMName, ctx.m_strNewVMGuid))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully removed Snapshot of VM [%s] Guid [%s]", name, guid);
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove snapshots of VM [%s] Guid [%s]. Error [%s]", name,
                        guid, m_pBridge->GetLastErrorString().c_str());
    return true;
}

bool CVMWareInfo::StartDiskMapper(CDiskMapper& mapper) {
    // Initialization has to succeed before the disks are prepared for attaching. The mapper
    // belongs to the caller, and after a failure in either step it is handed back without any
    // teardown here.
    if (!mapper.Init()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Warning: Disk Mapper failed to be initialized.");
        return false;
    }
    if (!mapper.PreAttachDisk()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "CDiskMapper::PreAttachDisk() call returnen an error.");
        return false;
    }
    return true;
}
