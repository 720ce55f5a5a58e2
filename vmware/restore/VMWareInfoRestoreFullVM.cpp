// Full-VM restore: the initialisation decides what happens to a machine
// that already has the destination name, creates the new machine (or takes
// over an archived stub), adds the restored disks and opens them; the
// post-restore phase gives the machine its identity back, lifts archive
// stub data, resets changed-block tracking and powers it on.
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/client/ClientProperties.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/xml/VirtualServerVMArchiving.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;
using ZxRestore::Code;
using ZxRestore::kRestoreVMMask;

namespace {
const int kInstanceTypeVCloud = 103;
// What the existence check reads of a machine found in the destination vApp.
const UINT64 kCloudVMInfoMask = 0x2000005b;

// A restore of a vCloud backup through a vCloud Director login: the machine
// is looked for, deleted and imported in its vApp.
bool IsCloudRestore(CVMWareCloudInfo* cloud, const RestoreCtx& ctx) {
    return cloud && cloud->IsConnected() && cloud->IsCloudBackup(ctx);
}
}  // namespace

// False means the check could not be done or the stub found cannot be restored into; a machine
// that is simply absent gives true with exists false. The record of the machine found goes to
// m_newVMInfo, which DeleteVMForRestore and the archive check rely on.
bool CVMWareInfo::CheckVMExistsForRestore(const RestoreCtx& ctx, bool& exists, bool& archived) {
    exists = false;
    archived = false;
    if (!_CheckConnection()) return false;
    std::string guid;
    if (IsCloudRestore(m_pCloudInfo, ctx)) {
        std::string name = ctx.m_strVMName;
        CVMWareCloudInfo::GetVMNameWithoutGuid(name);
        const VCloudCtx& cloud = ctx.m_vcloudCtx;
        std::string moref;
        if (m_pCloudInfo->FindVMByNameFromVappAndGetMoref(ctx, moref)) {
            exists = true;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] exists in vCloud destination vApp [%s] in vDC [%s]",
                            name.c_str(), cloud.m_strVApp.c_str(), cloud.m_strOrgVdc.c_str());
            if (GetVMInfoForVMByMoref(moref, kCloudVMInfoMask, 0, ctx.m_newVMInfo))
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Initialized details for vApp VM [%s] ", name.c_str());
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] does not exist in vCloud destination vApp [%s] in vDC [%s]",
                            name.c_str(), cloud.m_strVApp.c_str(), cloud.m_strOrgVdc.c_str());
        }
    } else if (m_pBridge->DoesVMExist(ctx.m_strVMName, ctx.m_strDestHost, ctx.m_strDestInventoryPath,
                                      ctx.m_strDestResourcePool, guid) &&
               !guid.empty() && GetVMInfoForVM("", guid, "", kRestoreVMMask, 0, ctx.m_newVMInfo)) {
        exists = true;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] exists in vCenter", ctx.m_strVMName.c_str());
    }
    // With overwrite the machine is going to be deleted, so its archive state is not asked and
    // archived stays false. A stub is recognised only when it could be taken over.
    if (exists && !ctx.m_bOverwrite) {
        std::string stub;
        unsigned long clientId = 0;
        VMArchIsVMArchived(ctx.m_strVMName, ctx.m_newVMInfo, stub, archived, clientId);
        if (archived) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] VM [%s] is an Archived VM.", ctx.m_strVMName.c_str());
            ctx.m_bArchivedVM = true;
            ctx.m_nClientID = clientId;
            // The restore adds its own disks to the stub, so one that still has disks is refused
            // here instead of ending up with both sets.
            if (!ctx.m_newVMInfo.vecDisks.empty()) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "[VMArchiving] VM [%s] is an Archived VM but has disks attached. This VM has to be "
                                "restored by overwrite option.",
                                ctx.m_strVMName.c_str());
                SetLastVMError(Code(6000));
                return false;
            }
            if (ctx.m_newVMInfo.nPowerState != 0) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "[VMArchiving] VM [%s] is an archived VM but it's not in powered off state. Failing "
                                "the restore",
                                ctx.m_strVMName.c_str());
                SetLastVMError(Code(6001));
                return false;
            }
        }
    }
    if (exists) ctx.m_strExistingVMGuid = ctx.m_newVMInfo.strVMGuid;
    return true;
}

// Works on the record CheckVMExistsForRestore left in m_newVMInfo, so it has to run before
// anything replaces that record. On false the error is set and the initialisation stops before
// creating a machine.
bool CVMWareInfo::DeleteVMForRestore(const RestoreCtx& ctx) {
    if (IsCloudRestore(m_pCloudInfo, ctx)) {
        if (m_pCloudInfo->DeleteCloudVM(ctx)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] successfully deleted from VCloud", ctx.m_strVMName.c_str());
            return true;
        }
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to delete VM [%s] from VCloud", ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kDeleteVM), "Unable to delete VM [" + ctx.m_strVMName + "]: from VCloud.");
        return false;
    }
    const SVMInfo& vm = ctx.m_newVMInfo;
    // vSphere does not delete a running machine. If the power-off fails, the machine is not
    // deleted and the restore ends.
    if (vm.nPowerState != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Powering off VM [%s] to overwrite", ctx.m_strVMName.c_str());
        if (!m_pBridge->PowerOffVM(ctx.m_strVMName, vm.strVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to power off VM [%s]", ctx.m_strVMName.c_str());
            SetLastVMError(Code(60), "Error while trying to power-off VM: " + m_pBridge->GetLastErrorString());
            return false;
        }
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleting VM [%s] to overwrite", ctx.m_strVMName.c_str());
    if (!m_pBridge->DeleteVM(vm.strVMName, vm.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not delete VM [%s] to overwrite", ctx.m_strVMName.c_str());
        SetLastVMError(Code(61), "Error while trying to delete VM: " + m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}

// The result tells whether the check could be made, possible tells its answer. A failed count
// returns false with possible still true, and the caller goes on; true with possible false is the
// one combination that stops it.
bool CVMWareInfo::IsRestorePossible(const std::string& vmName, const std::string& vmGuid, bool restartedJob,
                                    const std::string& snapMoref, bool& possible) {
    possible = true;
    int count = 0;
    if (!m_pBridge->CountBackupSnapshots(vmName, vmGuid, count)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Failed to find number of backup snapshots on VM: [%s] GUID: [%s]. Will proceed with restore",
                        vmName.c_str(), vmGuid.c_str());
        return false;
    }
    if (count <= 0) return true;
    // A restarted job finds its own snapshot on the machine, and that must not block it. Once that
    // snapshot is confirmed the count no longer matters: with three snapshots, one of them its
    // own, the restore goes on.
    if (restartedJob && !snapMoref.empty()) {
        SVMInfo vm;
        std::string snapshot = snapMoref;
        if (m_pBridge->GetVMInfoForVMSnapshot(vmName, vmGuid, 0, 0, snapshot, vm)) {
            if (vm.bHasSnapshot) {
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Snapshot [%s] exists on VM: [%s] and GUID: [%s] and this is a restarted job",
                                snapMoref.c_str(), vmName.c_str(), vmGuid.c_str());
                return true;
            }
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "GetVMInfoForVMSnapshot failed for VM: [%s] GUID: [%s]",
                            vmName.c_str(), vmGuid.c_str());
        }
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "[%d] backup snapshots are present for VM: [%s] GUID: [%s]. Failing restore",
                    count, vmName.c_str(), vmGuid.c_str());
    possible = false;
    return true;
}

// The return value is 1 on every path, so callers go by archived. stubData is filled whenever the
// machine carries any, readable or not, while clientId is written only for an archived machine and
// otherwise keeps the caller's value.
int CVMWareInfo::VMArchIsVMArchived(const std::string& vmName, SVMInfo& vm, std::string& stubData, bool& archived,
                                    unsigned long& clientId) {
    archived = false;
    if (vm.strStubData.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Stub data not present for [%s] VM", vmName.c_str());
        return 1;
    }
    stubData = vm.strStubData;
    // The XML layer refuses document type declarations and external
    // entities: the text comes from the machine's own configuration.
    VirtualServer::VMArchivingData data;
    int rc = data.unserialize(stubData);
    if (rc != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Failed to serialize to (XML). Code [%d]", rc);
        return 1;
    }
    long long status = data.getint64(VirtualServer::VMARCH_STUB_STATUS);
    if (status == VirtualServer::kVMArchStubStatusArchived) {
        archived = true;
        clientId = static_cast<unsigned long>(data.getint64(VirtualServer::VMARCH_CLIENT_ID));
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Stub data for VM [%s] is present but stub status is set to [%d]",
                        vmName.c_str(), static_cast<int>(status));
    }
    return 1;
}

bool CVMWareInfo::DeleteTempQyStubFiles(const SVMInfo& vm) {
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "[VMArchiving] Failed to parse VM Config File [%s]",
                        vm.strConfigFilePath.c_str());
        return false;
    }
    // The suffix goes after the full file name, so "vm1.vmx" leads to "vm1.vmx.qy_original" and
    // "vm1.vmx.qy_stub". A file that cannot be deleted is logged and does not change the result;
    // false is returned only for a config path that cannot be parsed.
    for (const char* suffix : {".qy_original", ".qy_stub"}) {
        std::string name = file.str() + suffix;
        if (m_pBridge->DeleteDatastoreFile(name, folder.str(), datastore.str(), vm.strFileDatacenterName))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Datastore File:[%s] deleted successfully", name.c_str());
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Failed to delete the datastore file [%s]", name.c_str());
    }
    return true;
}

// Returns 1 when the machine is ready for the restore phase and 0 on failure. A failure does not
// undo what was made so far: the context records it, and _CleanupRestoreVM_VCB4 works from that
// record. The changed-block attempt is the exception and is cleaned up right here.
int CVMWareInfo::_InitRestoreVM_VCB4_FullVM(const RestoreCtx& ctx) {
    if (ctx.m_bConvert) return _InitRestoreVM_VCB4_ConvertFullVM(ctx);
    SetLastVMError(Code(0));

    const bool cbtPossible = checkCBTModePossible(ctx) != 0;
    // Worked out before the existence check, which overwrites m_strExistingVMGuid with the GUID of
    // whatever machine it finds.
    const bool createdEarlier = ctx.m_bVMCreated && !ctx.m_strExistingVMGuid.empty();

    bool exists = false, archived = false;
    if (!CheckVMExistsForRestore(ctx, exists, archived)) return 0;
    // A copy, because m_newVMInfo is replaced further down and the changed-block attempt may
    // change it; the snapshot check, the disk comparison and the fallback need the machine as
    // first found.
    SVMInfo existing = ctx.m_newVMInfo;

    std::vector<SDisk> backedUp;
    std::string foundName;
    for (const auto& disk : ctx.m_vecDisks) {
        if (ZxRestore::IsConfigFileName(disk.strIndexName)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found VMX [%s]", disk.strIndexName.c_str());
            // "folder/vm1.vmx" is cut to "folder/vm1" and then to "vm1"; both kinds of slash count
            // as separators. With several config files in the list the last one gives the name.
            std::string name = disk.strIndexName.substr(0, disk.strIndexName.rfind('.'));
            size_t slash = name.find_last_of("/\\");
            foundName = slash == std::string::npos ? name : name.substr(slash + 1);
            m_evDebug.Debug(__PRETTY_FUNCTION__, "OldVMName [%s]", foundName.c_str());
        }
        if (disk.eDiskType == static_cast<DiskType_t>(18)) backedUp.push_back(disk);
    }
    if (foundName.empty())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Did not find VMX in file list, cannot determine old VM name");
    if (ctx.m_strOldVMName.empty()) ctx.m_strOldVMName = foundName;

    if (exists) {
        bool possible = true;
        if (IsRestorePossible(existing.strVMName, existing.strVMGuid, IsRestartedRestore(ctx),
                              ctx.m_strReplicationSnapshot, possible) &&
            !possible) {
            SetLastVMError(Code(258));
            return 0;
        }
    }

    // Writing changed blocks into the existing machine needs the same machine name and disk lists
    // that agree. When the attempt succeeds, the method returns here, before it settles or creates
    // a machine.
    if (cbtPossible && exists && ctx.m_strVMName == ctx.m_strOldVMName &&
        AllowCBTModeRestoreBasedOnVMDKLists(backedUp, existing.vecDisks)) {
        ctx.m_bCBTRestoreRunning = true;
        SVMInfo record = existing;
        if (_InitRestore_CBTMode(ctx, record)) return 1;
        // The cleanup has to run while m_bCBTRestoreRunning is still set, since it removes the
        // restore's snapshot from the source machine only in that mode.
        _CleanupRestoreVM_VCB4(ctx);
        ctx.m_bCBTRestoreRunning = false;
        ctx.m_bCBTRestore = false;
        SetLastVMError(Code(0));
        // The cleanup closed the restore connection; the existing machine's
        // record is the existence check's again.
        ctx.m_newVMInfo = existing;
        ctx.m_strExistingVMGuid = existing.strVMGuid;
    }

    if (!_SettleExistingRestoreVM(ctx, exists, archived, createdEarlier)) return 0;

    // A machine made by an earlier run and an archived stub are used as they are; in those cases
    // m_strExistingVMGuid already names the machine.
    if ((!createdEarlier && !archived) || (archived && ctx.m_bOverwrite)) {
        // Name, location and vApp placement are settled first because CreateVM is given the name,
        // host, datastore, resource pool and inventory path from the context.
        if (IsCloudRestore(m_pCloudInfo, ctx)) _NameCloudRestoreVM(ctx);
        UpdateLocationForRestore(ctx);
        if (m_pCloudInfo && m_pCloudInfo->IsConnected() && !_PlaceCloudRestoreVM(ctx)) return 0;
        const std::string datastore = "[" + ctx.m_strDestDatastore + "]";
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating VM [%s] on Host [%s] Datastore [%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strDestHost.c_str(), datastore.c_str());
        std::string guid;
        if (!m_pBridge->CreateVM(ctx.m_strVMName, ctx.m_strDestHost, datastore, ctx.m_strDestResourcePool,
                                 ctx.m_strDestInventoryPath, guid)) {
            SetLastVMError(Code(20), m_pBridge->GetLastErrorString());
            return 0;
        }
        ctx.m_strExistingVMGuid = guid;
    }

    // Set after the creation has succeeded: from here on the cleanup treats the machine as the
    // restore's own and may delete it. It is set for a stub too, where m_bArchivedVM makes the
    // cleanup re-stub the machine instead.
    ctx.m_bVMCreated = true;
    ctx.m_strNewVMGuid = ctx.m_strExistingVMGuid;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "new VM [%s] Guid = [%s]", ctx.m_strVMName.c_str(),
                    ctx.m_strNewVMGuid.c_str());

    SVMInfo vm;
    // The machine is read back because vSphere may have placed it on another host or datastore
    // than the one asked for; the context then follows the real place.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kRestoreVMMask, 0, vm)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    if (!_FollowRestoreVMHost(ctx, vm, ctx.m_bArchivedVM)) return 0;
    if (vm.strDatastoreName != ctx.m_strDestDatastore) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Updated datastore for VM [%s] from [%s] to [%s]",
                        ctx.m_strVMName.c_str(), ctx.m_strDestDatastore.c_str(), vm.strDatastoreName.c_str());
        ctx.m_strDestDatastore = vm.strDatastoreName;
    }
    ctx.m_newVMInfo = vm;

    CWqString datastore, folder, file;
    if (!_ParseRestoreVMConfigPath(vm, datastore, folder, file)) return 0;
    std::set<std::string> used;
    if (!_RestoreUniqueDiskNames(used, ctx, folder.str(), ctx.m_strOldVMName, file.str(), 0)) return 0;
    // A restarted run still goes through the naming, which sets strFileName again, but its disks
    // count as added by the earlier run. A new disk gets one attempt, as retry is false, and the
    // first failure ends the loop.
    if (!createdEarlier)
        for (const auto& disk : ctx.m_vecDisks)
            if (disk.nBackingKind == 1 && !_RestoreAddDisk(ctx, disk, false, false)) return 0;

    return _RestoreConnectAndOpen(ctx, vm, ctx.m_strDestHost) ? 1 : 0;
}

// Runs after the disks are written. The identity is settled before the later steps, because they
// find the machine by m_strNewVMGuid; power-on comes last.
int CVMWareInfo::_PostRestoreVM_VCB4_FullVM(const RestoreCtx& ctx) {
    if (ctx.m_bConvert) return _PostRestoreVM_VCB4_ConvertFullVM(ctx);
    SetLastVMError(Code(0));
    ModifyRestoredVM(ctx);
    SetLastVMError(Code(0));

    // A changed-block restore wrote into the source machine, which has kept its own identity and
    // registration, so this whole block is passed over.
    if (!ctx.m_bCBTRestoreRunning) {
        const bool vCenter = m_pBridge->IsVCenterConnection();
        if (vCenter && !ctx.m_newVMInfo.bTemplate && !ctx.m_bKeepNewGuid &&
            static_cast<int>(m_eInstanceType) != kInstanceTypeVCloud) {
            // If the old GUID cannot be given back, the machine goes on with the new one and the
            // restore does not fail. After a success m_strNewVMGuid has to change with it, or the
            // calls below would look for a GUID that is gone.
            if (_CheckAndResetVMGuidAfterRestore(ctx.m_strOldVMGuid, ctx.m_strVMName, ctx.m_strNewVMGuid,
                                                 ctx.m_strOldBiosUuid, ctx.m_strOldInstanceUuid)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Old GUID restored successfully for the VM");
                ctx.m_strNewVMGuid = ctx.m_strOldVMGuid;
            }
        } else if (!vCenter) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Not restoring VM Guid since this is not a vCenter Connection, using new Guid [%s]",
                            ctx.m_strNewVMGuid.c_str());
        } else if (ctx.m_newVMInfo.bTemplate) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Not restoring VM Guid since this it is a template VM, using new Guid [%s]",
                            ctx.m_strNewVMGuid.c_str());
        }

        if (ctx.m_bArchivedVM) {
            SVMInfo stub;
            stub.strVMName = ctx.m_strVMName;
            stub.strVMGuid = ctx.m_strNewVMGuid;
            VMInfoStructs::SVMOptionValue option;
            option.strKey = "QyStub.ReparseData";
            stub.vecExtraConfig.push_back(option);
            std::string text;
            if (!PerformVMOperation(stub, VMInfoStructs::VM_OP_SET_EXTRA_CONFIG, text)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Failed to set stub data for [%s] VM with [%s] error",
                                ctx.m_strVMName.c_str(), GetLastVMErrorDetails().c_str());
                // Stopping here leaves the custom field, the client's archived flag and the
                // temporary files untouched, so the client still counts as archived, in step with
                // the stub data on the machine.
                return 0;
            }
            if (!m_pBridge->SetCustomField(ctx.m_strVMName, ctx.m_strNewVMGuid, "Archived", ""))
                m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] VM [%s] Failed to set custom field value.",
                                ctx.m_strVMName.c_str());
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Removing Archived flag from Torlini client [%lu].",
                            static_cast<unsigned long>(ctx.m_nClientID));
            if (ctx.m_nClientID != 0) ClientProperties(ctx.m_nClientID).setClientArchived(false);
            DeleteTempQyStubFiles(ctx.m_newVMInfo);
        }

        unsigned int reRegister = 0;
        // An absent setting counts as 0, so re-registering happens only where it is switched on.
        if (ZXPlatformInfo().getNumber("VirtualServer", "ReRegisterVMAfterRestore", &reRegister) && reRegister != 0) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Registry key for resetting VDs connection ID is set. Re-register restored VM to reset "
                            "connection ID.");
            if (m_pBridge->ReregisterVM(ctx.m_strVMName, ctx.m_strNewVMGuid))
                GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, "", kRestoreVMMask, 0, ctx.m_newVMInfo);
            else
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to Re-register the VM.");
        }
    }

    // The machine's current GUID: the identity reset and a re-registration
    // may have changed the one it was created with.
    if (DecodeVMVersion(ctx.m_newVMInfo.strHardwareVersion) > 6) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Resetting CBT on the restored VM [%s]", ctx.m_strVMName.c_str());
        // Switching changed-block tracking off and on again makes it start afresh, so a later
        // backup does not build on change data from before the restore. It needs hardware version
        // 7 or newer, hence the test above. A BLR restore leaves it off.
        m_pBridge->SetChangeTrackingDisabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
        if (ctx.m_bBLRRestore)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "This is a BLR restore. Disabling CBT on the restored VM [%s]",
                            ctx.m_strVMName.c_str());
        else
            m_pBridge->SetChangeTrackingEnabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
    }
    m_pBridge->ClearVMAlarms(ctx.m_strVMName, ctx.m_strNewVMGuid);

    if (m_pCloudInfo && m_pCloudInfo->IsConnected() && !ImportVMInvCloud(ctx)) {
        // A vCloud backup belongs in its vApp: by default its failed import fails the restore.
        unsigned int ignore = m_pCloudInfo->IsCloudBackup(ctx) ? 0 : 1;
        // The default holds if the setting is absent; if present, it overrides the default for
        // both kinds of backup. A machine that is no vCloud backup starts from 1, so its failed
        // import does not fail the restore.
        ZXPlatformInfo().getNumber("VirtualServer", "bIgnoreVCloudImportErrors", &ignore);
        if (ignore == 0) {
            SetLastVMError(Code(ErrorCodes::kCloudImport), m_pCloudInfo->GetLastVMErrorDetails());
            return 0;
        }
    }
    RestoreVMTags(ctx);

    // Power-on waits until identity, stub data, tracking and import are settled. A failed start is
    // logged and the phase still returns 1, as the data is already restored.
    if (!ctx.m_bPowerOn) return 1;
    if (!m_pBridge->PowerOnVM(ctx.m_strVMName, ctx.m_strNewVMGuid))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Power On VM Failed for VM [%s]", ctx.m_strVMName.c_str());
    return 1;
}
