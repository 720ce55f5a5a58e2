// Replication's first phase: the standby machine is checked, created on a
// first run or brought back to its last consistent state, its disks are
// reconciled with the backup's, an optional recovery-point snapshot goes on
// top, and its disks are opened for writing.
#include <cstring>
#include <list>
#include <set>
#include <string>

#include "common/GuidUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/DiskMapper.h"
#include "replication/ReplicaDiskMatch.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/VMWareInfoRestoreHelpers.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;

namespace {
// Prepares the standby machine so that later phases can write the backup's disk data into it. An
// existing standby goes to the common initialisation, while a missing or just deleted one is
// created first and then takes the same way. The common part keeps a fixed order: refresh the
// machine's details, revert its snapshot, match its disks to the file list, take the new snapshot,
// connect and open the disks. The context is passed as const, yet it carries the results: the
// steps write GUIDs, flags and disk file names into it for one another.
const UINT64 kReplicaRefreshMask = 0x2000005B;
// Used once the snapshot is taken, when the standby's disks are read again. The bit 0x10 is also
// set in the larger mask.
const UINT64 kReplicaDiskListMask = 0x10;
const char* const kAlreadyExists = "already exists.";
const int kFullSync = 1;
const int kIncrementalSync = 2;
// On a later run both this mode and hot-add lead to the disk mapper being started before the disks
// are opened.
const int kTransportNone = 0;
const int kTransportHotAdd = 2;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The backup's file list also holds entries that are no disks, such as the .vmx that
// _FindReplicationSourceName looks for, so the disk loops filter with this test.
bool IsDiskEntry(const SDisk& d) { return d.nBackingKind == 1; }

// A text that ends in the server's "already exists." (without case); a
// shorter text does not.
bool EndsWithAlreadyExists(const std::string& text) {
    // The ending has 15 characters. The size test must come first: for a shorter text, size minus
    // n would wrap around and substr would throw.
    const size_t n = strlen(kAlreadyExists);
    return text.size() >= n && FXString::CompareNoCase(text.substr(text.size() - n), kAlreadyExists) == 0;
}

// Brings a UUID of the file list into the form used to compare it with a standby disk's. The loops
// below convert the same entry more than once, so a converted text has to pass through unchanged.
std::string GuidText(const std::string& uuid) {
    CWqString text(uuid.c_str());
    ReformatGuidFromVMX(text);
    return text.c_str();
}
}  // namespace

// Chooses between an incremental run on an existing standby and a first run, and settles which
// error code stands after a failure. A result of 0 means failure.
int CVMWareInfo::_InitRestoreVM_VCB4_Replication(const RestoreCtx& ctx) {
    bool exists = false, archived = false;
    if (!_PreInitRestoreVM_VCB4_Replication(ctx, exists, archived)) {
        // A lost connection can make the checks fail for reasons that only look like their own, so
        // its code replaces what they recorded.
        if (m_pBridge->CheckConnection() == 0) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Connection to vCenter/ESX Server has been lost while checking if the replicated VM [%s] "
                            "is present",
                            ctx.m_strVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kConnectionLost));
        }
        return 0;
    }
    if (exists && archived) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Replication is not possible for [%s] as the destination VM [%s] is archived",
                        ctx.m_strOldVMName.c_str(), ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kReplicaArchived));
        return 0;
    }
    if (exists) {
        ctx.m_nSyncKind = kIncrementalSync;
        const int result = _InitRestoreVM_VCB4_VMReplication(ctx);
        if (!result) {
            // Comes before the error pair is saved, so a code recorded here is the one put back
            // after a clean-up that succeeds.
            _ReportLostReplicaConnection(ctx);
            // The clean-up's own failures record their own codes; the
            // initialisation's code stands otherwise.
            const SLastVMError failure = GetLastVMErrorPair();
            if (HandleVMSnapshotCleanupOnFailure(ctx)) SetLastVMErrorPair(failure);
        }
        return result;
    }
    // Set before the call because the shared initialisation reads it to leave out the snapshot
    // revert, the disk removal and the size check. A standby deleted by the checks above also
    // arrives here, as exists is false by then.
    ctx.m_bFirstReplication = true;
    ctx.m_nSyncKind = kFullSync;
    const int result = _InitRestoreVM_VCB4_FirstTimeVMReplication(ctx);
    if (!result && m_pBridge->CheckConnection() == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Connection to vCenter/ESX Server has been lost while initializing the replicated VM [%s] for "
                        "the first time",
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kConnectionLost));
    }
    return result;
}

// Decides whether the run may use the standby, and deletes it where the options ask for that. When
// the result is true, exists tells the caller which way to go; false covers both a machine that
// was not found and one deleted here.
bool CVMWareInfo::_PreInitRestoreVM_VCB4_Replication(const RestoreCtx& ctx, bool& exists, bool& archived) {
    exists = false;
    archived = false;
    if (!CheckVMExistsForRestore(ctx, exists, archived)) return false;
    const SVMInfo& dr = ctx.m_newVMInfo;
    const bool failback = ctx.m_bAllowExistingDest;
    // Must stand before the deletions below: with the recreate or overwrite option, a destination
    // that is the source itself would be deleted. A failback is let through, since its destination
    // may be the original machine.
    if (exists && !failback && FXString::CompareNoCase(ctx.m_strOldVMGuid, dr.strVMGuid) == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Source [%s] [%s], and DR [%s] [%s], point to the same VM.",
                        ctx.m_strOldVMName.c_str(), ctx.m_strOldVMGuid.c_str(), dr.strVMName.c_str(),
                        dr.strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kReplicaIsSource));
        return false;
    }
    // Clearing exists is what sends the caller to the first-run path, where the machine is created
    // again. If the deletion fails, the run ends with kReplicaExists instead of going on with the
    // old machine.
    auto deleteCopy = [&]() {
        if (!DeleteVMForRestore(ctx)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to delete destination VM [%s]", ctx.m_strVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kReplicaExists));
            return false;
        }
        exists = false;
        ctx.m_bDestVMDeleted = true;
        return true;
    };
    if (exists && ctx.m_bRecreateVM) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Destination VM [%s] already exists. RecreateVM option is enabled",
                        ctx.m_strVMName.c_str());
        if (!deleteCopy()) return false;
    }
    // Recorded after the recreate step, so the flag is false when that step deleted the machine.
    ctx.m_bDestVMExists = exists;
    // With overwrite the machine is deleted, in a failback too. Without it, a failback goes on
    // with the existing machine, and a run that must not meet an existing one fails with
    // kReplicaExists.
    if (exists && (ctx.m_bMustOverwriteExisting || failback)) {
        if (!ctx.m_bOverwrite) {
            if (!failback) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] cannot be replicated because it already exists.",
                                ctx.m_strVMName.c_str());
                SetLastVMError(Code(ErrorCodes::kReplicaExists));
                return false;
            }
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Destination VM [%s] already exists. Unconditional overwrite option was selected, deleting "
                            "the destination VM",
                            ctx.m_strVMName.c_str());
            if (!deleteCopy()) return false;
            ctx.m_bDestVMExists = false;
        }
    }
    // Asked last, so that a machine deleted above is not queried.
    if (exists && m_pBridge->CheckVMConsolidateStatus(ctx.m_strVMName, ctx.m_strNewVMGuid)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Veltrace for source VM [%s] failed because destination VM [%s] requires disk consolidation. "
                        "Run disk consolidation on destination VM and enable sync.",
                        ctx.m_strOldVMName.c_str(), ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kReplicaConsolidation));
        return false;
    }
    return true;
}

// Creates the standby, stores its identity in the context and goes on with the same initialisation
// as a later run. There m_bFirstReplication, set by the caller, keeps out the steps that need an
// earlier run.
int CVMWareInfo::_InitRestoreVM_VCB4_FirstTimeVMReplication(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    // CreateVM gets the datastore in brackets, so ds1 becomes [ds1]; the shell for a converted
    // machine gets the bare name below.
    const std::string datastore = "[" + ctx.m_strDestDatastore + "]";
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating VM [%s] on Host [%s] Datastore [%s]", ctx.m_strVMName.c_str(),
                    ctx.m_strDestHost.c_str(), datastore.c_str());
    std::string createdGuid;
    int created = 0;
    if (ctx.m_bConvert && !ctx.m_bAllowExistingDest) {
        // A machine of another hypervisor gets a minimal shell; the
        // configuration merge gives it its sizing later.
        SVMInfo vm;
        vm.strVMName = ctx.m_strVMName;
        vm.guestOSInfo.strGuestOSType = ctx.m_strGuestOS;
        vm.strHostName = ctx.m_strDestHost;
        vm.strDatastoreName = ctx.m_strDestDatastore;
        vm.strResourcePool = ctx.m_strDestResourcePool;
        vm.strInventoryPath = ctx.m_strDestInventoryPath;
        vm.strFirmware = ctx.m_originalInfo.m_strFirmware;
        vm.llNumCPUs = 1;
        vm.llMemorySizeMB = 512;
        created = m_pBridge->CreateVirtualMachine(vm);
        // The call hands the new machine's GUID back in the structure it was given.
        createdGuid = vm.strVMGuid;
    } else {
        created = m_pBridge->CreateVM(ctx.m_strVMName, ctx.m_strDestHost, datastore, ctx.m_strDestResourcePool,
                                      ctx.m_strDestInventoryPath, createdGuid);
    }
    if (!created) {
        const std::string text = m_pBridge->GetLastErrorString();
        // The ending of the server's text is what tells a taken name from other failures. The text
        // goes along as details in both cases.
        if (EndsWithAlreadyExists(text)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Veltrace VM [%s] cannot be created because it already exists",
                            ctx.m_strVMName.c_str());
            SetLastVMError(Code(ErrorCodes::kReplicaCreateExists), text);
        } else {
            SetLastVMError(Code(ErrorCodes::kCreateVM), text);
        }
        return 0;
    }
    // These must be set before the next call, which looks the machine up by m_strNewVMGuid.
    // m_bVMCreated also keeps this run from taking a recovery-point snapshot and makes the
    // configuration phase insist on a rewritten file.
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = createdGuid;
    ctx.m_strNewVMGuid = createdGuid;
    ctx.m_bDestVMExists = true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "new VM [%s] Guid = [%s]", ctx.m_strVMName.c_str(), createdGuid.c_str());
    return _InitRestoreVM_VCB4_VMReplication(ctx);
}

// Derives the source's name from the .vmx or .vmtx entry of the file list. There is no break, so
// with several such entries the last one counts.
void CVMWareInfo::_FindReplicationSourceName(const RestoreCtx& ctx) {
    std::string candidate;
    bool found = false;
    for (const auto& entry : ctx.m_vecDisks) {
        const std::string& source = entry.strIndexName;
        const size_t dot = source.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string ext = source.substr(dot);
        if (ext != ".vmx" && ext != ".vmtx") continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found VMX [%s]", source.c_str());
        // The name goes into the standby's disk file names: a base name
        // only, so no folder of the backup can steer where they land.
        std::string name = source.substr(0, dot);
        // For "[ds1] web/web01.vmx" the name without its extension is "[ds1] web/web01", and the
        // part after the last slash is web01. Both kinds of slash are taken as separators.
        const size_t slash = name.find_last_of("/\\");
        if (slash != std::string::npos) name = name.substr(slash + 1);
        if (name == "." || name == "..") name.clear();
        candidate = name;
        found = true;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "OldVMName [%s]", candidate.c_str());
    }
    if (!found)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Did not find VMX in file list, cannot determine old VM name");
    // Assigned even when nothing was found, which empties the name the context held before.
    ctx.m_strOldVMName = candidate;
}

// Removes the standby's disks that no entry of the backup matches, and points the matching entries
// at the files those disks run on now. _AddReplicaDisks relies on these updated names, so it has
// to run afterwards.
bool CVMWareInfo::_RemoveReplicaDisksNotInBackup(const RestoreCtx& ctx) {
    bool anyEntry = false;
    for (const auto& entry : ctx.m_vecDisks) anyEntry = anyEntry || IsDiskEntry(entry);
    // An empty list would leave no disk of the standby kept: every one
    // would be destroyed.
    if (!anyEntry) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "The backup's file list holds no disk; no disk of replicated VM [%s] is removed",
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric),
                       "The backup's file list holds no disk of VM [" + ctx.m_strVMName + "]");
        return false;
    }
    for (const auto& disk : ctx.m_newVMInfo.vecDisks) {
        bool kept = false;
        for (auto& entry : ctx.m_vecDisks) {
            if (!IsDiskEntry(entry)) continue;
            if (ZxReplication::NamesReplicaDisk(entry, disk)) {
                // The later steps find the disk by the file it runs on now.
                entry.strFileName = disk.strFileName;
                entry.strParentPath = disk.strParentPath;
                kept = true;
                break;
            }
            // Reached when the file names do not match; the UUID is the second way to recognise a
            // disk whose file has another name.
            entry.strDiskGuid = GuidText(entry.strDiskGuid);
            // Without the test for empty, an entry and a disk that both lack a UUID would count as
            // the same disk, and the disk would be kept wrongly.
            if (!entry.strDiskGuid.empty() && entry.strDiskGuid == disk.strDiskGuid) {
                entry.strFileName = disk.strFileName;
                kept = true;
                break;
            }
        }
        if (kept) {
            m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__,
                               "Found replicated disk \"%s\" as part of the destination VM. No need to remove it",
                               disk.strFileName.c_str());
            continue;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing Disk [%s] to VM [%s] as [%s]", disk.strIndexName.c_str(),
                        ctx.m_strVMName.c_str(), disk.strFileName.c_str());
        // A failed removal is logged and the loop goes on; it does not fail the run.
        if (!m_pBridge->RemoveDiskFromVM(ctx.m_strVMName, ctx.m_strNewVMGuid, disk.strFileName, true))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to remove disk \"%s\" from replicated VM \"%s\"",
                            disk.strFileName.c_str(), ctx.m_strVMName.c_str());
    }
    return true;
}

// Adds a disk to the standby for the entries that have none there. A first run adds one for each
// disk entry, and a failback to an existing machine leaves its disks as they are.
bool CVMWareInfo::_AddReplicaDisks(const RestoreCtx& ctx) {
    const bool firstRun = ctx.m_bFirstReplication;
    if (!firstRun && ctx.m_bAllowExistingDest) return true;
    for (auto& entry : ctx.m_vecDisks) {
        if (!IsDiskEntry(entry)) continue;
        if (!firstRun) {
            // Compares by file names alone. A disk recognised by its UUID is found here too,
            // because the removal step wrote its file name into the entry; without that it would
            // be added a second time.
            bool present = false;
            for (const auto& disk : ctx.m_newVMInfo.vecDisks)
                present = present || ZxReplication::NamesReplicaDisk(entry, disk);
            if (present) {
                m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__, "Found replicated disk \"%s\" as part of the destination VM",
                                   entry.strFileName.c_str());
                continue;
            }
        }
        // Zero means that the backup gave no type; it is replaced in the entry itself, before
        // _RestoreAddDisk gets the entry.
        if (entry.nProvisioningType == 0) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "disk [%s] provisioning type was not specified. Switching to thin provisioning",
                            entry.strBackupFileName.c_str());
            entry.nProvisioningType = 2;
        }
        if (!_RestoreAddDisk(ctx, entry, false, false)) return false;
    }
    return true;
}

// Ends the attach window that the started mapper holds and, for a hot-add transport, takes the
// attached disks offline. Problems here are just logged, since the method returns nothing and the
// run goes on with the disks as they are.
void CVMWareInfo::_SetReplicaDisksOffline(const RestoreCtx& ctx, CDiskMapper& mapper) {
    std::list<std::string> devices;
    std::list<long long> sizes;
    if (ctx.m_strTransportMode.find("hotadd") == std::string::npos) {
        // Nothing was hot-added; the call only ends the attach window.
        mapper.PostAttachDisk(std::string(), devices, sizes, true);
        return;
    }
    // Fills devices with the disks that appeared; an empty list after a successful call means
    // there is nothing to take offline.
    if (!mapper.PostAttachDisk(std::string(), devices, sizes, false)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Warning: CDiskMapper::PostAttachDisk() returned an error. Replicated VM [%s] disks will not "
                        "be set offline",
                        ctx.m_strVMName.c_str());
        return;
    }
    if (devices.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Warning: There are no disks to be set offline for replicated VM [%s]", ctx.m_strVMName.c_str());
        return;
    }
    for (const auto& device : devices) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "About to set offline Replicated VM disk [%s]", device.c_str());
        if (mapper.BringDiskOffline(device))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Replicated VM disk [%s] is set offline", device.c_str());
    }
}

// The part shared by first and later runs. It returns 1 with the disks open, or 0 at the first
// step that fails. The details are read again wherever a step has changed the machine, because the
// disk steps work from ctx.m_newVMInfo and not from the server.
int CVMWareInfo::_InitRestoreVM_VCB4_VMReplication(const RestoreCtx& ctx) {
    SetLastVMError(Code(0));
    SVMInfo& dr = ctx.m_newVMInfo;
    auto refresh = [&]() {
        if (GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kReplicaRefreshMask, 0, dr))
            return true;
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return false;
    };
    if (!refresh()) return 0;
    // The GUID the server reports replaces the one used for the lookup, so the calls below address
    // the machine that was really found.
    ctx.m_strNewVMGuid = dr.strVMGuid;
    // The server's answer wins over the settings: if the standby has moved since it was set up,
    // the context takes over its present host, and below its datastore.
    if (dr.strHostName != ctx.m_strDestHost) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Updated host for VM [%s] from [%s] to [%s]", ctx.m_strVMName.c_str(),
                        ctx.m_strDestHost.c_str(), dr.strHostName.c_str());
        ctx.m_strDestHost = dr.strHostName;
    }
    if (dr.strDatastoreName != ctx.m_strDestDatastore) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Updated datastore for VM [%s] from [%s] to [%s]",
                        ctx.m_strVMName.c_str(), ctx.m_strDestDatastore.c_str(), dr.strDatastoreName.c_str());
        ctx.m_strDestDatastore = dr.strDatastoreName;
    }
    // Any state but 0 counts as running. The test stands before the snapshot revert and the disk
    // changes, so those are not tried on a running machine.
    if (dr.nPowerState != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Destination VM [%s] can't be replicated as it is in running state.",
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kReplicaPoweredOn));
        return 0;
    }
    // Has to come before the disk names are made unique, since that step takes m_strOldVMName as
    // an argument.
    _FindReplicationSourceName(ctx);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "new VM [%s] Guid = [%s]", ctx.m_strVMName.c_str(),
                    ctx.m_strNewVMGuid.c_str());

    CWqString datastore, folder, file;
    if (!_ParseRestoreVMConfigPath(dr, datastore, folder, file)) return 0;
    std::set<std::string> names;
    if (!_RestoreUniqueDiskNames(names, ctx, folder.c_str(), ctx.m_strOldVMName, file.c_str(), 0)) return 0;

    const bool firstRun = ctx.m_bFirstReplication;
    const bool failback = ctx.m_bAllowExistingDest;
    // A new machine has no earlier recovery point to go back to. On later runs the revert comes
    // before the disks are compared, so that they are matched in the state the last run left; the
    // result of switching change tracking off is not checked.
    if (!firstRun) {
        if (!RevertAndRemoveVMSnapshot(ctx, false, std::string())) return 0;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disable CBT on the replicated VM [%s]", ctx.m_strVMName.c_str());
        m_pBridge->SetChangeTrackingDisabled(ctx.m_strVMName, ctx.m_strNewVMGuid);
    }
    // The revert can change the files the disks run on, so the comparison below needs a fresh
    // list.
    if (!refresh()) return 0;
    // Unmatched disks go before missing ones are added. Both steps are given the same list from
    // the refresh above.
    if (!firstRun && !failback && !_RemoveReplicaDisksNotInBackup(ctx)) return 0;
    if (!_AddReplicaDisks(ctx)) return 0;
    if (!firstRun && !failback) {
        // The removals and additions have changed the disks since the last reading, and the size
        // check has to see the present ones.
        if (!refresh()) return 0;
        if (!HandleReplicatedVMDKsSizeChange(ctx)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to reconfigure VM with changed disk size");
            // The details hold the server's reason.
            SetLastVMError(Code(ErrorCodes::kGeneric), GetLastVMErrorDetails());
            return 0;
        }
    }
    // Comes after the disk set is settled and before the disks are opened: the snapshot then
    // covers the added disks, and the data is written to the deltas named in the entries.
    if (!InitRestoreVM_ReplicateToSnapshotDisk(ctx)) return 0;
    if (!_RestoreConnect(ctx, dr)) return 0;

    CDiskMapper* mapper = nullptr;
    const int mode = ctx.m_nTransportMode;
    // The mapper has to be started before the disks are opened, so that it can notice the ones
    // that get attached. If it cannot start, the run goes on and the disks simply stay online.
    if (!firstRun && (mode == kTransportHotAdd || mode == kTransportNone) && m_pDiskMapper) {
        if (StartDiskMapper(*m_pDiskMapper))
            mapper = m_pDiskMapper;
        else
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Warning: Replicated VM [%s] disks will not be set offline",
                            ctx.m_strVMName.c_str());
    }
    if (!_RestoreOpenDisks(ctx, dr, dr.strHostName)) {
        // A started mapper must be ended on both ways out: here by Unlock, after a successful open
        // through PostAttachDisk in _SetReplicaDisksOffline.
        if (mapper) mapper->Unlock();
        SetLastVMError(Code(ErrorCodes::kOpenDisks));
        return 0;
    }
    if (mapper) _SetReplicaDisksOffline(ctx, *mapper);
    // The bridge's session is kept: giving it up here would leave the
    // job's later phases on this object without a connection.
    if (!failback) ctx.m_bKeepNewGuid = true;
    return 1;
}

// Takes the recovery-point snapshot and turns the disk entries to its deltas. A first run or a
// newly created machine returns true at once and writes to the base disks.
bool CVMWareInfo::InitRestoreVM_ReplicateToSnapshotDisk(const RestoreCtx& ctx) {
    if (!ctx.m_bReplicateToSnapshot || ctx.m_bFirstReplication || ctx.m_bVMCreated) return true;
    // A restarted job goes on with the snapshot it already made; a second one would put another
    // delta on top of the data written so far. Without a recorded snapshot, a restarted job
    // creates one like a new job.
    if (IsRestartedRestore(ctx) && !ctx.m_strExistingSnapshot.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Restarted job. Snapshot [%s] already exists",
                        ctx.m_strExistingSnapshot.c_str());
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Snapshot[%s] of VM [%s] Guid [%s]",
                        ctx.m_strSnapshotName.c_str(), ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
        std::string moref;
        if (!m_pBridge->CreateSnapshotWithName(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strSnapshotName,
                                               std::string(), false, false, moref)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "CreateSnapshot_Task() failed!!");
            SetLastVMError(Code(ErrorCodes::kCreateSnapshot), m_pBridge->GetLastErrorString());
            return false;
        }
        // Kept in the context because a restarted job looks here to see whether its snapshot
        // exists.
        ctx.m_strExistingSnapshot = moref;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully created Snapshot [%s] of VM [%s] Guid [%s]", moref.c_str(),
                        ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
    }
    SVMInfo& dr = ctx.m_newVMInfo;
    // Read again even when the snapshot was there before, because the entries need the delta files
    // the disks run on now.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), kReplicaDiskListMask, 0, dr)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get the list of disks from the replica VM [%s].",
                        ctx.m_strVMName.c_str());
        return false;
    }
    // The data lands in the snapshot's delta disks. A disk this run added
    // carries a UUID of the standby's own, not the backup's: it is found by
    // the file it was added as, now the parent of its delta.
    for (auto& entry : ctx.m_vecDisks) {
        if (!IsDiskEntry(entry)) continue;
        entry.strDiskGuid = GuidText(entry.strDiskGuid);
        const VMInfoStructs::SDisk* delta = nullptr;
        for (const auto& disk : dr.vecDisks) {
            // A UUID match ends the search and replaces a match by name found earlier in the list.
            if (!entry.strDiskGuid.empty() && disk.strDiskGuid == entry.strDiskGuid) {
                delta = &disk;
                break;
            }
            // The first match by name is held as a fallback while the search for the UUID goes on.
            // A disk still running on the entry's own file is passed over, as it is not a delta of
            // it: for an entry web.vmdk, a disk web-000001.vmdk whose parent is web.vmdk is taken.
            if (!delta && disk.strFileName != entry.strFileName && ZxReplication::NamesReplicaDisk(entry, disk))
                delta = &disk;
        }
        // An entry without a match keeps its file name, and the method still returns true.
        if (delta) {
            const VMInfoStructs::SDisk& disk = *delta;
            entry.strFileName = disk.strFileName;
            entry.strParentPath = disk.strParentPath;
            m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__, "disk filename [%s] parent Path [%s]",
                               entry.strFileName.c_str(), entry.strParentPath.c_str());
        }
    }
    return true;
}
