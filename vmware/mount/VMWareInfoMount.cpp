// Mount preparation and the mount routers: the one-time hand-over of the
// connection to the disk layer and its neighbours, and the dispatch of the
// mount, unmount, clean-up and mount-report calls to the streaming mount,
// the backup-store mount and the storage-array snapshot mounts.
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "proxy/DiskMapper.h"
#include "proxy/VMwareCleaner.h"

namespace {
// The ErrorCodes constants are passed as plain ints, while SetLastVMError takes the enum.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Guarded by CVMWareInfo::c_sanInfoLock: the SAN discovery runs once per
// process, whatever its outcome.
bool g_sanDiscoveryRan = false;
}  // namespace

// All three values must be present; a partly filled context is not an export mount. UnmountVM asks
// again to decide on the release, so the values must stay in the context until then.
bool CVMWareInfo::IsPxfsMount(const MountCtx& ctx) {
    return ctx.m_pxfsCtx.m_nExportId != 0 && ctx.m_pxfsCtx.m_nExportTime != 0 &&
           !ctx.m_pxfsCtx.m_strServerName.empty();
}

// Returns 1 on every path, so the result says nothing about whether mounting works;
// m_bVCB4Available does.
int CVMWareInfo::InitMount() {
    if (m_bMountInitialized) return 1;
    // Leaves m_bMountInitialized unset, so a later call goes through the preparation again.
    if (!m_pDiskInfo) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The disk access layer is missing; mounting is not available");
        return 1;
    }
    std::string sessionKey, sessionCookie;
    if (m_bPassSessionToVDDK) {
        sessionKey = m_pBridge->GetSessionKey();
        sessionCookie = m_pBridge->GetSessionCookie();
    }
    const std::string proxyGuid = GetLocalVMGuid();
    if (!proxyGuid.empty()) {
        // A failed read must not leave empty values for every later job.
        VMInfoStructs::SVMInfo local;
        if (GetLocalVMInfo(local, MIN_VM_PROPS, 0)) {
            SetLocalVMInstanceGuid(local.strInstanceUuid);
            // Must be stored before SetVmHostDetails below, which reads it back through
            // GetLocalVMHost.
            SetLocalVMHost(local.strHostName);
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the proxy's own VM [%s]", proxyGuid.c_str());
        }
    }
    const std::string thumbprint = m_pBridge->GetCertificateThumbprint();

    // Server details and bridge are handed over before the kit is started, so that Init finds them
    // in place.
    m_pDiskInfo->SetVmHostDetails(m_strServerName, m_strUserName, m_strPassword, proxyGuid, GetLocalVMHost(),
                                  thumbprint, sessionKey, sessionCookie);
    m_pDiskInfo->SetVISDKCppBridge(m_pBridge);
    bool kitReady = m_mountFlowHooks.initDiskKit ? m_mountFlowHooks.initDiskKit() : m_pDiskInfo->Init();
    // Mounting, unmounting and both mount reports look at this flag before they use the disk kit.
    m_bVCB4Available = kitReady;
    if (kitReady)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VCB4 is available");
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "VCB4 is not available");

    // A cleaner or disk mapper that fails to start is only logged; the preparation goes on, and
    // the mapper is handed over only once it works.
    if (!_InitCleaner()) m_evDebug.Error(__PRETTY_FUNCTION__, "Cleaner initialization failed");
    if (_InitDiskMapper())
        m_pDiskInfo->SetDiskMapper(m_pDiskMapper);
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk Mapper initialization failed");

    {
        ZxCriticalSectionLock lock(&c_sanInfoLock);
        if (!g_sanDiscoveryRan) {
            // Set before the call, so the discovery is not repeated even if it is left by an
            // exception.
            g_sanDiscoveryRan = true;
            c_sanInfo.Discovery();
        }
        // Outside the run-once test on purpose: each object passes the shared result to its own
        // disk layer, also when another object ran the discovery.
        if (c_sanInfo.IsDiscovered()) m_pDiskInfo->SetSanInfo(&c_sanInfo);
    }
    // Also set when the kit failed to start, so this object does not try the kit again.
    m_bMountInitialized = true;
    return 1;
}

// A hook, when set, replaces the real mount. The unmount below has its own hook, so setting one
// does not redirect the other.
int CVMWareInfo::_StreamingMount(const MountCtx& ctx, int attempt) {
    return m_mountFlowHooks.mountVCB4 ? m_mountFlowHooks.mountVCB4(ctx, attempt) : _MountVM_VCB4(ctx, attempt);
}

int CVMWareInfo::_StreamingUnmount(const MountCtx& ctx) {
    return m_mountFlowHooks.unmountVCB4 ? m_mountFlowHooks.unmountVCB4(ctx) : _UnmountVM_VCB4(ctx);
}

// Runs the mount and, if it fails, the full unmount, so that machines, snapshots or exports set up
// before the failure are released. Callers then still see the code of the mount.
int CVMWareInfo::MountVM(const MountCtx& ctx) {
    if (_MountVM(ctx)) return 1;
    // The clean-up unmount must not replace the reason the mount failed.
    const SLastVMError cause = GetLastVMErrorPair();
    IVMInfo* self = this;
    self->UnmountVM(ctx);
    // If the mount recorded no code, whatever the unmount left is kept.
    if (cause.eCode != VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMErrorPair(cause);
    return 0;
}

// Goes from the connection check and InitMount to the storage step (export or array snapshot),
// then the check of the mount method, and last the streaming mount. The context is const, but its
// method, names and failure list are updated on the way and read again by UnmountVM.
int CVMWareInfo::_MountVM(const MountCtx& ctx) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    ctx.m_vecFailures.clear();
    // A proxyless live browse goes on without a connection check; the other mounts stop here when
    // there is no connection.
    if (IsProxylessLivebrowse(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "MountVM called from blocklevel browse");
    } else if (!_CheckConnection()) {
        return 0;
    }
    InitMount();

    // Leaves before the method checks, so this route does not depend on the disk kit and keeps the
    // mount method it was given.
    if (ctx.m_bSnapBackup && !ctx.m_bBackupCopy) return MountVM_SNAP_BACKUP(ctx);

    // The export is asked for first, so a backup copy with export details does not go through
    // _MountVM_SNAP.
    if (IsPxfsMount(ctx)) {
        if (!_MountVM_Pxfs(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_MountVM_Pxfs Failed");
            return 0;
        }
    } else if (ctx.m_bBackupCopy || (ctx.m_bSnapBackup && ctx.m_bCollectMetadata)) {
        if (!_MountVM_SNAP(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_MountVM_SNAP Failed");
            return 0;
        }
    }

    // From here on the storage may already be mounted. Returning 0 is enough, because the unmount
    // in MountVM releases the machine and the export whatever the method is.
    if (ctx.m_nMountMethod == 2 && !m_bVCB4Available) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VCB4 Mount requested but VCB4 is not available");
        SetLastVMError(Code(ErrorCodes::kDiskKitMissing));
        return 0;
    }
    if (ctx.m_nMountMethod == 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VCBMounter Mount requested but VCBMounter is not available");
        SetLastVMError(Code(ErrorCodes::kVCBMounterMissing));
        return 0;
    }
    if (!m_bVCB4Available && !m_bVCBMounterAvailable) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No Mount methods are available");
        SetLastVMError(Code(ErrorCodes::kDiskKitMissing));
        return 0;
    }
    if (ctx.m_bSnapMount) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Forcing VCB4 for snap restore");
        ctx.m_nMountMethod = 2;
    }
    // The unmount steps work with the centric name and GUID; with an empty GUID
    // _UnregisterBackupCopyVM would return without doing anything.
    if (ctx.m_strCentricVMGuid.empty()) ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
    if (ctx.m_strCentricVMName.empty()) ctx.m_strCentricVMName = ctx.m_strVMName;

    // The second round runs only when the first failed with kResetChangeTracking: unmount, reset
    // the tracking, mount again. Another error, or the same one in round two, ends the loop.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (_StreamingMount(ctx, attempt)) {
            ctx.m_nMountMethod = 2;
            return 1;
        }
        // Taken before the unmount, which may record an error of its own.
        const SLastVMError cause = GetLastVMErrorPair();
        const int error = static_cast<int>(cause.eCode);
        m_evDebug.Error(__PRETTY_FUNCTION__, "MountVM_VCB4() failed!!");
        _StreamingUnmount(ctx);
        if (cause.eCode != VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMErrorPair(cause);
        if (error != ErrorCodes::kResetChangeTracking || attempt != 1) break;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Attempting to reset changed block tracking");
        AutoResetChangedBlockTracking_ForAllocatedBlockTrackingFailure(ctx);
        // Drops the failures of the first round, so the context reports only those of the retry.
        ctx.m_vecFailures.clear();
    }
    // Set on failure too, so that the unmount MountVM calls next takes the disk kit branch.
    ctx.m_nMountMethod = 2;
    return 0;
}

// Returns 1 for a snapshot backup that collects no metadata, or when the disk kit unmounted and
// the export, if there is one, was released. With method 0 the result is 0 even though the release
// steps below ran.
int CVMWareInfo::UnmountVM(const MountCtx& ctx) {
    if (!_CheckConnection()) return 0;
    if (ctx.m_bSnapBackup && !ctx.m_bCollectMetadata) {
        // The outcome of this unmount is not passed on; the caller gets 1 either way.
        if (ctx.m_bVMCentric) UnmountVM_VMCentric(ctx);
        return 1;
    }

    int result = 0;
    bool diskKitUnmountFailed = false;
    switch (ctx.m_nMountMethod) {
        case 0:
            break;
        case 1:
            m_evDebug.Error(__PRETTY_FUNCTION__, "Unmounting VM with VCBMounter is not supported");
            break;
        case 2:
            if (m_bVCB4Available) {
                result = _StreamingUnmount(ctx);
                if (!result) {
                    m_evDebug.Error(__PRETTY_FUNCTION__, "UnmountVM_VCB4() failed!!");
                    diskKitUnmountFailed = true;
                }
            } else {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Unmounting VM with VCB4 but it is not available");
            }
            break;
        default:
            m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid mount method %d for Unmount VM",
                            static_cast<int>(ctx.m_nMountMethod));
            break;
    }
    // A failed disk-kit unmount still releases the registered machine and
    // the export, which would otherwise stay on the host.
    _UnregisterBackupCopyVM(ctx);
    // Comes after the machine was unregistered, since the release takes away the datastore it may
    // lie on. Without an export there is nothing to release and this counts as done.
    const bool released = !IsPxfsMount(ctx) || _ReleasePxfsMount(ctx);
    if (diskKitUnmountFailed || !released) return 0;
    return ctx.m_nMountMethod == 2 ? result : 0;
}

// The snapshot engine decides the clean-up: VM-centric engines and VVol snapshots have their
// snapshots unmounted, while for the others the machine registered for the copy is unregistered.
// Nothing here changes the result of UnmountVM.
void CVMWareInfo::_UnregisterBackupCopyVM(const MountCtx& ctx) {
    if (!ctx.m_bBackupCopy || ctx.m_strCentricVMGuid.empty() || ctx.m_bESXProxyLessBackup) return;
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    const bool vmCentric = IsVMCentricSnapEngine(engine);
    const bool vvol = isVVolSnap(engine);
    if (!ctx.m_bLiveBrowse && !vmCentric && !vvol) {
        std::string name;
        // The copy is registered under a name made from the machine's name and the snapshot job
        // ID, so that name is rebuilt to find it. The name and GUID of the record found are then
        // used to unregister it.
        GetVMNameForRegistration(ctx.m_strVMName, std::to_string(ctx.m_nSnapshotJobID), name);
        VMInfoStructs::SVMInfo registered;
        if (m_pBridge->GetVMInfoForVM(name, std::string(), std::string(), MIN_VM_PROPS, 0, registered)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Unregistering the virtual Machine [%s]", name.c_str());
            _UnregisterVM(registered.strVMName, registered.strVMGuid);
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not get information for VM [%s]", name.c_str());
        }
    }
    // Not limited by live browse, unlike the other two cases: VM-centric snapshots are unmounted
    // after a browse as well.
    if (vmCentric) {
        if (!UnmountVM_VMCentricSnap(ctx))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount snaps for VM [%s] Guid[%s]",
                            ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
    } else if (vvol && !ctx.m_bSnapMount && !ctx.m_bLiveBrowse) {
        // Only logged, as the VM-centric unmount above: its code would fail a
        // live unmount that reads the code after this unmount.
        const SLastVMError before = GetLastVMErrorPair();
        MountCtx copy = ctx;
        if (!UnmountSnap(copy))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount snaps for VM [%s] Guid[%s]",
                            ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
        SetLastVMErrorPair(before);
    }
}

// Unregisters the machine if it lies on the export's datastore, then releases the datastore. A
// failure in the first step does not stop the second, but either one makes the result false.
bool CVMWareInfo::_ReleasePxfsMount(const MountCtx& ctx) {
    const std::string& name = ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid;
    bool released = true;
    // If the datastore name is still empty after loading, the comparison below fails and the
    // machine stays registered.
    if (ctx.m_vmInfo.strDatastoreName.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Loading info for VM %s:%s", name.c_str(), guid.c_str());
        m_pBridge->GetVMInfoForVM(name, guid, std::string(), MIN_VM_PROPS, 0, ctx.m_vmInfo);
    }
    std::string pxfsDatastore = ctx.m_pxfsCtx.m_strDatastoreName;
    // The name kept in the context wins; otherwise it is generated, and a failed attempt is
    // cleared so that a partial name is not compared.
    if (pxfsDatastore.empty() && !GeneratePxfsDatastoreName(ctx, pxfsDatastore)) pxfsDatastore.clear();
    // A machine on another datastore does not depend on the export and must stay registered.
    if (pxfsDatastore.empty() || ctx.m_vmInfo.strDatastoreName != pxfsDatastore) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM %s is on datastore %s. PXFS datastore is %s. Not unregistering VM",
                        name.c_str(), ctx.m_vmInfo.strDatastoreName.c_str(), pxfsDatastore.c_str());
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM %s is on PXFS datastore %s. Unregistering VM", name.c_str(),
                        pxfsDatastore.c_str());
        // A machine that an earlier step unregistered already is not one
        // that stays.
        VMInfoStructs::SVMInfo still;
        // A failed unregister counts only if the lookup still finds the machine.
        if (!_UnregisterVM(name, guid) &&
            m_pBridge->GetVMInfoForVM(name, guid, std::string(), MIN_VM_PROPS, 0, still)) {
            SetLastVMError(Code(ErrorCodes::kStillOnExport));
            released = false;
        }
    }
    if (!UnmountPxFSDatastore(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to release PXFS datastore [%s] of VM [%s]", pxfsDatastore.c_str(),
                        name.c_str());
        // An earlier code, such as kStillOnExport from above, is kept because it names the first
        // cause.
        if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(ErrorCodes::kUnmountDisks));
        released = false;
    }
    return released;
}

// Prepares the disk layer itself, so it can run in a process that has mounted nothing. The error
// is reset after InitMount, so that only the clean-up's own code remains.
int CVMWareInfo::CleanupVM(const MountCtx& ctx) {
    InitMount();
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    return _CleanupVM_VCB4(ctx);
}

int CVMWareInfo::GetFileMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info) {
    const unsigned int method = ctx.m_nMountMethod;
    // Method 0, no method chosen, is answered by the disk kit here, while GetFullMountInfo refuses
    // it as invalid.
    if ((method == 2 || method == 0) && m_bVCB4Available) return _GetFileMountInfo_VCB4(ctx, info);
    if (method == 2)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Getting File Mount info for VCB4 but it is not available");
    else if (method == 1 || method == 0)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Getting File Mount info for VCBMounter is not supported");
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid mount method %d for Getting File Mount info",
                        static_cast<int>(method));
    return 0;
}

int CVMWareInfo::GetFullMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) {
    int result = 0;
    if (ctx.m_bSnapBackup) {
        // The report of a snapshot backup has its own source and does not pass through
        // _ValidateIndexName.
        if (_GetFULLMountInfoForSnapbackp(ctx, info)) return 1;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Getting Full Mount info for snapbackup but it is not available");
        return 0;
    }
    const unsigned int method = ctx.m_nMountMethod;
    if (method == 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Getting Full Mount info for VCB4Mounter is not supported");
    } else if (method == 2 && m_bVCB4Available) {
        result = _GetFullMountInfo_VCB4(ctx, info);
    } else if (method == 2) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Getting Full Mount info for VCB4 but it is not available");
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid mount method %d for Getting Full Mount info",
                        static_cast<int>(method));
    }
    // Index names are checked only for a report the disk kit delivered; the outcome of that check
    // is then the result.
    if (!result) return 0;
    return _ValidateIndexName(info);
}

int CVMWareInfo::SetBackupCompletion(const MountCtx& ctx) {
    // The fields are written only through vCenter and not for a backup copy; in both other cases
    // having nothing to write counts as success.
    if (ctx.m_bBackupCopy || !m_pBridge->IsVCenterConnection()) return 1;
    // Name and GUID fall back separately, since the centric values may be empty if no mount has
    // filled them.
    const std::string& name = ctx.m_strCentricVMName.empty() ? ctx.m_strVMName : ctx.m_strCentricVMName;
    const std::string& guid = ctx.m_strCentricVMGuid.empty() ? ctx.m_strVMGuid : ctx.m_strCentricVMGuid;
    // Written first; if it fails, the status field is not attempted.
    if (!_SetLastBackupCustomField(name, guid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to set last backup custom filed information for VM [%s]",
                        name.c_str());
        return 0;
    }
    if (!_SetBackupStatusCustomField(name, guid, ctx.m_strBackupStatus1, ctx.m_strBackupStatus2,
                                     ctx.m_strBackupStatus3, ctx.m_nJobID, ctx.m_nCentricJobID)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to set backup status custom filed information for VM [%s]",
                        name.c_str());
        return 0;
    }
    return 1;
}

int CVMWareInfo::_VerifyMountParams(const MountCtx&) { return 0; }

// The cleaner records the disks a mount attaches, so that a later process
// removes what a dead one left.
bool CVMWareInfo::_InitCleaner() { return m_pCleaner != nullptr && m_pCleaner->Init(); }

// The disk mapper finds the device node of a disk hot-added to this proxy.
bool CVMWareInfo::_InitDiskMapper() { return m_pDiskMapper != nullptr && m_pDiskMapper->Init(); }
