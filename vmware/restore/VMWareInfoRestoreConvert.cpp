// Conversion restore: a machine backed up from another hypervisor is built
// as a new VMware machine, created empty and given its disks, then set to
// the source's CPUs, memory, firmware, adapters and boot disk.
#include <set>
#include <string>

#include "common/FormatUtils.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/RestoreCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using namespace ZxRestore;
using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;

namespace {
// VM_PROP_HOST_VM_LIST | VM_PROP_VM_DISK_LIST | VM_PROP_VM_GUEST_INFO | VM_PROP_VM_HOST_INFO
const UINT64 kControllerMask = 0x20000013;
}  // namespace

// Returns the SCSI type of the first controller named exactly "scsi". An empty string comes back
// both when the machine isn't found and when it has no such controller; only the first case sets
// the last error to Code(1), so a caller that must tell them apart has to look at the error.
std::string CVMWareInfo::GetVMDiskControllerTypeForConversion(const RestoreCtx& ctx) {
    SVMInfo vm;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kControllerMask, 0, vm)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return std::string();
    }
    for (const VMInfoStructs::SVMDiskController& controller : vm.vecDiskControllers) {
        if (controller.strControllerName != "scsi") continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk controller [%s] scsi type [%s]",
                        controller.strControllerName.c_str(), controller.strScsiType.c_str());
        return controller.strScsiType;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find scsi disk controller");
    return std::string();
}

namespace {
// Read afresh on each call and off unless the setting is nonzero. The init phase orders the disks
// by it and the restore phase decides by it whether to touch the boot order, so it has to hold the
// same value in both.
bool AddOSDiskFirst() { return ZXPlatformInfo().getNumber("VirtualServer", "VWAddOSDiskFirst", 0u) != 0; }
}  // namespace

// Returns 1 once the machine exists, has its disks and is open for writing, and 0 on the first
// step that fails. Results travel to the later phases through ctx, whose fields are written here
// although it is passed as const.
int CVMWareInfo::_InitRestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    const bool createdEarlier = ctx.m_bVMCreated && !ctx.m_strExistingVMGuid.empty();
    // The source's hardware, which the restore phase gives the new machine;
    // the existence check below may replace the record with the machine
    // found, and a restart finds the machine this restore created.
    const SVMInfo source = ctx.m_newVMInfo;
    bool exists = false, archived = false;
    if (!CheckVMExistsForRestore(ctx, exists, archived)) return 0;
    if (!_SettleExistingRestoreVM(ctx, exists, archived, createdEarlier)) return 0;
    // A first run finds createdEarlier false and creates the machine. A restart finds it true and,
    // unless an archived machine is to be overwritten, goes on with the machine already made. An
    // archived machine without overwrite is not created anew.
    if ((!createdEarlier && !archived) || (archived && ctx.m_bOverwrite)) {
        SVMInfo spec;
        spec.strVMName = ctx.m_strVMName;
        spec.strGuestOSName = RestoreRoles::SourceGuestOS(ctx);
        spec.guestOSInfo.strRawName = RestoreRoles::SourceGuestOS(ctx);
        spec.strHostName = ctx.m_strDestHost;
        spec.strDatastoreName = ctx.m_strDestDatastore;
        spec.strResourcePool = ctx.m_strDestResourcePool;
        spec.strInventoryPath = ctx.m_strDestInventoryPath;
        // One CPU and 512 MB only get the empty machine created; the source's figures are applied
        // by ReconfigureVM in the restore phase.
        spec.llNumCPUs = 1;
        spec.llMemorySizeMB = 512;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating VM [%s] on Host [%s] Datastore [%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strDestHost.c_str(), ctx.m_strDestDatastore.c_str());
        if (!m_pBridge->CreateVirtualMachine(spec)) {
            SetLastVMError(Code(20), m_pBridge->GetLastErrorString());
            return 0;
        }
        // The GUID is read back from spec after the call. Setting the flag together with the
        // existing GUID is what makes createdEarlier true if this phase runs again.
        ctx.m_bVMCreated = true;
        ctx.m_strExistingVMGuid = spec.strVMGuid;
        ctx.m_strNewVMGuid = spec.strVMGuid;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "new VM [%s] Guid = [%s]", ctx.m_strVMName.c_str(),
                    ctx.m_strNewVMGuid.c_str());

    SVMInfo vm = ctx.m_newVMInfo;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kRestoreVMMask, 0, vm)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    // The lookup has just filled vm with the machine's own hardware, for a new one the 1 CPU and
    // 512 MB above. The source's values go back in before vm is stored in ctx.m_newVMInfo, because
    // the restore phase takes them from there.
    vm.llNumCPUs = source.llNumCPUs;
    vm.llMemorySizeMB = source.llMemorySizeMB;
    vm.strFirmware = source.strFirmware;
    if (!_FollowRestoreVMHost(ctx, vm, archived)) return 0;
    ctx.m_newVMInfo = vm;
    CWqString datastore, folder, file;
    if (!_ParseRestoreVMConfigPath(vm, datastore, folder, file)) return 0;
    std::set<std::string> used;
    // This has to come before the disks are added, since _AddConvertedDisks attaches each one
    // under the strFileName it finds in ctx.m_vecDisks.
    if (!_RestoreUniqueDiskNames(used, ctx, folder.str(), ctx.m_strOldVMName, file.str(), 0)) return 0;
    // createdEarlier still holds its value from entry, so setting m_bVMCreated above does not stop
    // a first run from adding its disks.
    if (!createdEarlier && !_AddConvertedDisks(ctx)) return 0;
    return _RestoreConnectAndOpen(ctx, vm, ctx.m_strDestHost) ? 1 : 0;
}

// Attaches the disks with nBackingKind 1, in list order or with the OS disk in front. For a list
// of data1, OS, data2 the default order is data1, OS, data2; with VWAddOSDiskFirst set it is OS,
// data1, data2. The first failure ends the loop, and disks attached before it stay attached.
bool CVMWareInfo::_AddConvertedDisks(const RestoreCtx& ctx) {
    const std::string& vmName = ctx.m_strVMName;
    // The format string and kind must agree: with kind the format takes five strings, with nullptr
    // four. An empty kind is still a pointer and fills the first place, so data disks in the
    // default order pass "" and not nullptr.
    auto add = [&](const SDisk& disk, const char* fmt, const char* kind) {
        const std::string size = IntToCommaString(static_cast<unsigned long long>(disk.llMaxSize));
        if (kind)
            m_evDebug.Debug(__PRETTY_FUNCTION__, fmt, kind, disk.strBackupFileName.c_str(), vmName.c_str(),
                            disk.strFileName.c_str(), size.c_str());
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, fmt, disk.strBackupFileName.c_str(), vmName.c_str(),
                            disk.strFileName.c_str(), size.c_str());
        return _RestoreAddDisk(ctx, disk, false, false);
    };
    if (!AddOSDiskFirst()) {
        for (const SDisk& disk : ctx.m_vecDisks)
            if (disk.nBackingKind == 1 &&
                !add(disk, "Adding %sDisk [%s] to VM [%s] as [%s] size [%s] ", DiskRoles::IsOSDisk(disk) ? "OS " : ""))
                return false;
        return true;
    }
    const SDisk* osDisk = nullptr;
    // Only the first disk marked as OS disk is picked; a further one is added with the additional
    // disks below.
    for (const SDisk& disk : ctx.m_vecDisks)
        if (!osDisk && disk.nBackingKind == 1 && DiskRoles::IsOSDisk(disk)) osDisk = &disk;
    if (osDisk && !add(*osDisk, "Adding OS Disk [%s] to VM [%s] as [%s] size [%s] ", nullptr)) return false;
    // The OS disk is skipped by address, which works only while the loops go over the list's own
    // elements by reference.
    for (const SDisk& disk : ctx.m_vecDisks)
        if (disk.nBackingKind == 1 && &disk != osDisk &&
            !add(disk, "Adding additional Disk [%s] to VM [%s] as [%s] size [%s] ", nullptr))
            return false;
    return true;
}

// Closes the machine left from the earlier attempt and then, if a replication snapshot is
// recorded, reverts to it. A failed lookup does not stop this: closing goes on with an empty
// record plus the name and GUID from ctx, and the phase returns 1 either way.
int CVMWareInfo::_PreRestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx) {
    SVMInfo vm;
    if (!m_pBridge->GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, 0, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot get VMInfo to re-enable vMotion for VM: [%s] GUID: [%s] on ESX: [%s]",
                        ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str(), ctx.m_strDestHost.c_str());
        vm = SVMInfo();
    }
    CloseVMForRestore(vm, ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_eRestoreFlavor);
    if (!ctx.m_strReplicationSnapshot.empty()) RevertVMToLatestSnapshot(ctx);
    return 1;
}

// Relies on the init phase having left the source's CPUs, memory and firmware in ctx.m_newVMInfo.
// It reads the machine as it now stands, matches its disks to the restored ones, sends the
// hardware in one ReconfigureVM call, and only then sets the boot disk.
int CVMWareInfo::_RestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    SVMInfo vm;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kRestoreVMMask, 0, vm)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return 0;
    }
    CWqString datastore, folder, file;
    if (!_ParseRestoreVMConfigPath(vm, datastore, folder, file)) return 0;
    // Cuts the extension for the log: "web01.vmx" becomes "web01". A name without a dot is kept
    // whole, since substr then runs to the end.
    const std::string fileName = file.str().substr(0, file.str().rfind('.'));
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter [%s] Datastore [%s] VM Config Dir [%s] VM Config File [%s]",
                    vm.strDatacenterName.c_str(), datastore.c_str(), folder.c_str(), fileName.c_str());
    if (datastore.str() != ctx.m_strDestDatastore)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore names do not match (restoreCtx = %s,  new VM = %s)",
                        ctx.m_strDestDatastore.c_str(), datastore.c_str());

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Virtual Device Node Map");
    for (const SDisk& disk : vm.vecDisks)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   [%s:%d:%d] File [%s]   Parent [%s]", disk.strBusType.c_str(),
                        disk.nBusNumber, disk.nUnitNumber, disk.strFileName.c_str(), disk.strParentPath.c_str());
    // Pairs disks by exact file name and records the node each one really got. The bus type flows
    // in opposite directions: for the OS disk the restore's type is written into vm, which
    // ReconfigureVM sends, while other disks take over the type the machine gave them. An OS disk
    // recorded as "ide" but added as "scsi" at 0:0 is thus sent as "ide" at 0:0.
    for (SDisk& restored : ctx.m_vecDisks) {
        for (SDisk& added : vm.vecDisks) {
            if (added.strFileName != restored.strFileName) continue;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found disk [%s] was added at [%s%d:%d]", restored.strFileName.c_str(),
                            added.strBusType.c_str(), added.nBusNumber, added.nUnitNumber);
            if (DiskRoles::IsOSDisk(restored))
                added.strBusType = restored.strBusType;
            else
                restored.strBusType = added.strBusType;
            restored.nBusNumber = added.nBusNumber;
            restored.nUnitNumber = added.nUnitNumber;
            restored.strNewFilePath = added.strNewFilePath;
        }
    }
    for (const SDisk& disk : ctx.m_vecDisks)
        if (disk.nBackingKind == 1 && disk.strBusType.empty())
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to locate virtual device node for [%s]",
                            disk.strFileName.c_str());

    // vm came from the machine itself, so without these lines the reconfiguration would only send
    // back the hardware it already has.
    vm.llNumCPUs = ctx.m_newVMInfo.llNumCPUs;
    vm.llMemorySizeMB = ctx.m_newVMInfo.llMemorySizeMB;
    vm.strFirmware = ctx.m_newVMInfo.strFirmware;
    vm.vecNetworkCards = ctx.m_vecNetworkCards;
    if (!m_pBridge->ReconfigureVM(vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReConfigureVM Failed For VM:[%s]", ctx.m_strVMName.c_str());
        return 0;
    }
    if (!AddOSDiskFirst()) _SetConvertedBootDisk(ctx);

    // Overwrites ctx.m_newVMInfo with the finished machine, so it must stay behind the lines above
    // that read the source's figures from that record.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kRestoreVMMask, 0, ctx.m_newVMInfo)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found after resync", ctx.m_strVMName.c_str());
        return 0;
    }
    return 1;
}

// Makes the OS disk the boot disk when other disks were attached ahead of it. The index counts
// only disks with nBackingKind 1, the ones that _AddConvertedDisks attached: for data1, data2, OS
// it is 2 and the boot options are changed. A failure is entered as a restore failure, but the
// restore itself goes on.
void CVMWareInfo::_SetConvertedBootDisk(const RestoreCtx& ctx) {
    int index = 0;
    for (const SDisk& disk : ctx.m_vecDisks) {
        if (disk.nBackingKind != 1) continue;
        if (!DiskRoles::IsOSDisk(disk)) {
            ++index;
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found OS Disk [%s] at index [%d]", disk.strFileName.c_str(), index);
        if (index == 0) return;  // the first disk boots already
        if (!m_pBridge->ReconfigureVMBootOptions(ctx.m_strVMName, ctx.m_strNewVMGuid, {disk.strFileName}, false, false,
                                                 false)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "ReConfigureVMBootOptions Failed For VM:[%s]",
                            ctx.m_strVMName.c_str());
            AddRestoreFailure(ctx, disk.strFileName, "Failed to set boot disk", false);
        }
        return;
    }
    // No disk is marked as the OS disk: the boot order stays the firmware's.
    m_evDebug.Debug(__PRETTY_FUNCTION__, "No OS disk is marked for VM [%s]; boot order left unchanged",
                    ctx.m_strVMName.c_str());
}

// Changes are applied before power-on. A failed power-on is only logged, and the phase returns 1
// in each case, since the data is already restored.
int CVMWareInfo::_PostRestoreVM_VCB4_ConvertFullVM(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    ModifyRestoredVM(ctx);  // a failure is the restore's failure entry
    if (ctx.m_bPowerOn && !m_pBridge->PowerOnVM(ctx.m_strVMName, ctx.m_strNewVMGuid))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Power On VM Failed for VM [%s]", ctx.m_strVMName.c_str());
    return 1;
}
