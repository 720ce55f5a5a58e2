// Live mount: a backed-up machine runs straight from its backup, reached
// through an array snapshot mounted on a host or through the backup store's
// NFS export, and the live unmount takes it away again. A DR mount registers
// a replicated machine from the mounted snapshot as the primary one, and
// after a failover the machine's networks and guest are adjusted.
#include <map>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

using namespace LiveMountRoles;

namespace {
// Disk type of a disk read through the disk kit.
const int kDiskTypeVcb4 = 18;

// The steps pass their error codes as plain integers, while SetLastVMError takes the enumeration.
// The cast checks no range.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// A failure that the failing step left without a code gets one, so the
// agent never sees a failed call with no reason.
void CVMWareInfo::_LiveMountEnsureError(int code, const std::string& details) {
    // A code set deeper in the call is more specific than the caller's, so it wins. The fallback
    // applies only while the stored code is still VMINFO_ERROR_NONE, which is why the public entry
    // points reset the error first: a code left by an earlier call would otherwise be reported as
    // this one's.
    if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(code), details);
}

// Writes one entry per volume of each snapshot record. With volumes 12 and 13 mounted as 40 and 41
// the text is "12:40,13:41,". The trailing comma stays, and records without volumes add nothing.
std::string CVMWareInfo::BuildLiveMountCleanupText(const std::list<SMVolSnapInfo>& records) {
    std::string text;
    for (const auto& record : records)
        for (const auto& volume : record.getVolumes())
            text += std::to_string(volume.getSMVolumeId()) + ":" + std::to_string(volume.getMountVolumeId()) + ",";
    return text;
}

// Entry point of the live mount. A DR mount goes through _LiveMountVM for a test failover and
// through _LiveMountVMFromPrimary otherwise, and returns its result directly. When another kind of
// mount fails, _LiveUnmountVM is run to take back what was done before 0 is returned.
int CVMWareInfo::LiveMountVM(MountCtx& ctx) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    if (DRMount(ctx)) {
        const int result = TestFailover(ctx) ? _LiveMountVM(ctx) : _LiveMountVMFromPrimary(ctx);
        if (!result) {
            // What the DR mount mounted stays until the agent's live unmount.
            m_evDebug.Error(__PRETTY_FUNCTION__, "DR mount of VM [%s] failed; it is not undone here",
                            ctx.m_strVMName.c_str());
            _LiveMountEnsureError(ErrorCodes::kMountVMFromMedia);
        }
        return result;
    }

    int result = _LiveMountVM(ctx);
    // Copied before the clean-up starts, because the unmount steps set and clear the stored error
    // themselves.
    const SLastVMError first = GetLastVMErrorPair();
    // With the setting on, even a mount that worked is treated as failed, so the clean-up below
    // runs against a complete mount. No step has set a code in that case, and the fallback at the
    // end supplies one.
    if (ZXPlatformInfo().getNumber("VirtualServer", "bSimulateLiveMountFailure", 0u) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Simulating live mount failure for VM [%s]", ctx.m_strVMName.c_str());
        result = 0;
    }
    if (result) return 1;

    // The flag marks a clean-up straight after a mount in the same object. The result is not used,
    // as the mount has failed either way.
    _LiveUnmountVM(ctx, true);
    // The caller sees the mount's first error, not the clean-up's.
    SetLastVMErrorPair(first);
    _LiveMountEnsureError(ErrorCodes::kMountVMFromMedia);
    return 0;
}

// Mounts and registers the machine by one of two routes: array snapshots for an appliance mount or
// a test failover, the backup store's NFS export for the rest. Both end with the machine's name
// and GUID in the context and then share the network step. A failure returns 0 and leaves partial
// work in place; undoing it is up to the caller.
int CVMWareInfo::_LiveMountVM(MountCtx& ctx) {
    if (ApplianceLiveMount(ctx) || TestFailover(ctx)) {
        IVMInfo* self = this;
        // The call goes through the interface pointer with a const reference, so the overload is
        // chosen among those IVMInfo declares and not among those of this class.
        if (!self->MountSnap(static_cast<const MountCtx&>(ctx))) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to mount snap for VM [%s]", ctx.m_strVMName.c_str());
            return 0;
        }
        if (!_MountVM_SNAP(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_MountVM_SNAP Failed for VM [%s]", ctx.m_strVMName.c_str());
            return 0;
        }
        m_pBridge->ClearVMAlarms(MountVMName(ctx), MountVMGuid(ctx));
        if (ApplianceLiveMount(ctx)) {
            // The first record that knows the datastore replaces its name in both places that hold
            // it. The loop must stop there: the name just overwritten is also the search key, so a
            // further round would look for the mounted name instead of the original one.
            for (const auto& record : m_lstSnapVolumeRecords) {
                std::string mounted;
                if (GetMountedDatastoreFromVolSnapInfo(ctx.m_vmInfo.strDatastoreName, record, mounted) == 1) {
                    ctx.m_vmInfo.strDatastoreName = mounted;
                    ctx.m_pxfsCtx.m_strDatastoreName = mounted;
                    break;
                }
            }
            ctx.m_strCleanupString = BuildLiveMountCleanupText(m_lstSnapVolumeRecords);
        }
    } else {
        // The unmount switches the bridge to the same mode, so the GUID recorded at the end of
        // this branch is later looked up in the way it was obtained.
        m_pBridge->SetUseInstanceUuid(true);
        PxfsCtx& pxfs = ctx.m_pxfsCtx;
        VMInfoStructs::SHostInfo host;
        if (!GetHostInfoForHost(pxfs.m_strHostName, MIN_VM_PROPS, 0, host)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get host info for [%s]", pxfs.m_strHostName.c_str());
            SetLastVMError(Code(ErrorCodes::kHostNotFound));
            return 0;
        }
        // The export name and the datastore name are both built from this host name, so it has to
        // take vCenter's spelling before MountPxFSDatastore runs. An unmount that rebuilds the
        // names from the context then arrives at the same ones.
        if (host.strHostName != pxfs.m_strHostName) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Updating host for VM [%s] from [%s] to [%s]",
                            ctx.m_strVMName.c_str(), pxfs.m_strHostName.c_str(), host.strHostName.c_str());
            pxfs.m_strHostName = host.strHostName;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Mounting VM [%s][%s] on host [%s] from Pxfs Quorvane [%s] time [%d] appid [%lu]",
                        ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str(), pxfs.m_strHostName.c_str(),
                        pxfs.m_strServerName.c_str(), static_cast<int>(pxfs.m_nExportTime),
                        static_cast<unsigned long>(pxfs.m_nAppID));
        pxfs.m_strStagingPath = MountRoles::PxfsStagingPath(ctx);
        // MountPxFSDatastore sets its own code for most failures; the fallback covers the returns
        // that set none, such as a cluster with an empty host list.
        if (!MountPxFSDatastore(pxfs)) {
            _LiveMountEnsureError(ErrorCodes::kMountDatastore);
            return 0;
        }
        // By now the datastore is mounted and the backup exported. If registration fails,
        // LiveMountVM's call to the unmount is what withdraws both.
        if (!RegisterVMFromPxFSDatastore(pxfs, ctx.m_strVMName, false, ctx.m_strVMGuid, ctx.m_vmInfo, false, nullptr,
                                         std::string(), std::string(), false)) {
            _LiveMountEnsureError(ErrorCodes::kMountVMFromMedia);
            return 0;
        }
        // Filled in after registration has succeeded. After an earlier failure this branch has
        // recorded no GUID, and an unmount that finds none skips the power-off.
        MountVMName(ctx) = ctx.m_strVMName;
        MountVMGuid(ctx) = ctx.m_vmInfo.strVMGuid;
    }
    _ReconfigureLiveMountNetworks(ctx);
    return 1;
}

// Applies the requested network to the mounted machine. With neither a disconnect nor a network
// name requested, the machine keeps its networks as registered. A failure sets a code but does not
// change the result of the mount, so a caller may see success together with kReconfigureNetworks.
void CVMWareInfo::_ReconfigureLiveMountNetworks(const MountCtx& ctx) {
    if (!DisconnectNetwork(ctx) && NetworkName(ctx).empty()) return;
    VMInfoStructs::SVMNetworkCard card;
    card.strNetworkName = NetworkName(ctx);
    card.bConnectAtPowerOn = !DisconnectNetwork(ctx);
    const std::vector<VMInfoStructs::SVMNetworkCard> cards(1, card);
    if (m_pBridge->ReconfigureVMNetworks(MountVMName(ctx), MountVMGuid(ctx), cards, true) == 1) return;
    // The machine runs all the same: a warning, not a failed mount.
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to reconfigure VM Networks");
    SetLastVMError(Code(ErrorCodes::kReconfigureNetworks),
                   "Failed to reconfigure VM Networks. Verify that user has "
                   "VirtualMachine->Interact->DeviceConnection permission.");
}

// Brings up the replicated machine from the mounted snapshot. Its configuration file is fetched
// from the datastore, changed in the local folder, written back and then registered under the
// mount name. The order matters: the host has to read the changed file when the machine is
// registered.
int CVMWareInfo::_LiveMountVMFromPrimary(MountCtx& ctx) {
    const std::string& esxHost = DRHost(ctx);
    IVMInfo* self = this;
    if (!self->MountSnap(static_cast<const MountCtx&>(ctx))) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to mount snap for VM [%s]", ctx.m_strVMName.c_str());
        return 0;
    }
    VMInfoStructs::SVMInfo existing;
    // The search goes by name alone. A repeated DR mount finds the machine registered by the
    // earlier run, takes over its GUID and succeeds without editing the configuration a second
    // time.
    if (m_pBridge->GetVMInfoForVM(MountVMName(ctx), std::string(), std::string(), MIN_VM_PROPS, 0, existing)) {
        MountVMGuid(ctx) = existing.strVMGuid;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM is already registered with name [%s] GUID [%s]",
                        MountVMName(ctx).c_str(), existing.strVMGuid.c_str());
        return 1;
    }
    bool preMounted = false;
    if (!_PreMountVM_SNAP(ctx, preMounted)) return 0;
    VMInfoStructs::SVMInfo vm;
    // The record found here describes the machine as the snapshot's datastores hold it. Its
    // configuration path drives the downloads, the uploads and the registration below, so the
    // mount cannot go on without it.
    if (!VMwareUtils::GetVMInfoFromList(m_vecSnapDatastores, ctx.m_strVMGuid, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] was not found in the snapshot's datastore list",
                        ctx.m_strVMGuid.c_str());
        _LiveMountEnsureError(ErrorCodes::kVMNotFound);
        return 0;
    }

    VMInfoStructs::SHostInfo host;
    if (!GetHostInfoForHost(esxHost, VM_PROP_HOST_RSC_POOL_INFO, 0, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get host info for [%s]", esxHost.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    const std::string& datacenter = HostRoles::Datacenter(host);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter: [%s], Host Version: [%s] Host: [%s]", datacenter.c_str(),
                    host.strVersion.c_str(), esxHost.c_str());
    const int hostVersion = ConvertHostVersion(host);
    // Checked before a file on the datastore is changed, so an incompatible host is turned down
    // with the machine's configuration still as it was replicated.
    if (!m_pBridge->VerifyVMXVersionForHost(vm.strHardwareVersion, esxHost)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] has a hardware version [%s] which is not compatible with host [%s]",
                        vm.strVMName.c_str(), vm.strHardwareVersion.c_str(), esxHost.c_str());
        SetLastVMError(Code(ErrorCodes::kHostVersionTooLow), m_pBridge->GetLastErrorString());
        return 0;
    }

    CWqString datastore, folder, vmxName;
    // The transfer calls want datastore, folder and file name separately, while the registration
    // further down uses the path unsplit.
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, vmxName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    const std::string& localFolder = ctx.m_strMountPath;
    if (!_DownloadConfigFile(vmxName.c_str(), localFolder, datacenter, datastore.c_str(), folder.c_str(), esxHost,
                             hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", vmxName.c_str());
        _LiveMountEnsureError(ErrorCodes::kConfigDownload);
        return 0;
    }
    VMXFile vmx;
    if (!vmx.LoadFile(vmxName.c_str(), localFolder, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file %s", vmxName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Will use uuid.action flag");
    // With this value the host gives the machine a new identifier by itself at power-on and does
    // not stop to ask whether it was moved or copied. The setting reaches the datastore with the
    // upload further down.
    vmx.SetValue("uuid.action", "create");
    vmx.DisconnectIndependentDisks();
    if (!vmx.SaveFile(vmxName.c_str(), localFolder, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VMX file [%s]", vmxName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }

    // On NFS the files that name datastores must be adapted to the mounted ones. That needs the
    // snapshot description file as well, which is therefore fetched next to the configuration file
    // in the same local folder.
    if (AreNFSDatastoresPresent() || AreNFS4DatastoresPresent()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "NFS datastores are present for VM [%s]. Will proceed with updating ds files",
                        vm.strVMName.c_str());
        std::string vmsdPath;
        CWqString vmsdName;
        if (!VMwareUtils::GetVMSDFilePathAndName(vm, vmsdPath, vmsdName)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to find the VMSD file of VM [%s]", vm.strVMName.c_str());
            _LiveMountEnsureError(ErrorCodes::kConfigPath);
            return 0;
        }
        if (!_DownloadConfigFile(vmsdName.c_str(), localFolder, datacenter, datastore.c_str(), folder.c_str(),
                                 esxHost, hostVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMSD file %s", vmsdName.c_str());
            _LiveMountEnsureError(ErrorCodes::kConfigDownload);
            return 0;
        }
        std::map<std::string, VMInfoStructs::SDatastoreInfo> mountedDatastores;
        // Maps each original volume name to the datastore now mounted for it. If a volume name
        // occurs twice, the later entry replaces the earlier one.
        for (const auto& volume : ctx.m_vecVolSnaps) mountedDatastores[volume.strVolumeName] = volume.datastore;
        std::string hostName = esxHost;
        bool updated = false, vmsdChanged = false;
        if (!UpdateVMDatastoreFiles(ctx, vm, hostVersion, vmx, vmxName, hostName, vmsdName, updated, vmsdChanged,
                                    mountedDatastores)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to update VM datastore files.");
            _LiveMountEnsureError(ErrorCodes::kConfigDownload);
            return 0;
        }
        // Goes back only if the update changed it, whereas the configuration file is uploaded in
        // each case because it was edited above.
        if (vmsdChanged && !_UploadConfigFile(vmsdName.c_str(), localFolder, datacenter, datastore.c_str(),
                                              folder.c_str(), esxHost, hostVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_Upload failed for VMSD File [%s]", vmsdName.c_str());
            _LiveMountEnsureError(ErrorCodes::kConfigDownload);
            return 0;
        }
    }
    if (!_UploadConfigFile(vmxName.c_str(), localFolder, datacenter, datastore.c_str(), folder.c_str(), esxHost,
                           hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_UploadConfigFile Failed for VMX File %s", vmxName.c_str());
        _LiveMountEnsureError(ErrorCodes::kConfigDownload);
        return 0;
    }
    std::string registeredGuid;
    if (!m_pBridge->RegisterVM(esxHost, vm.strConfigFilePath, MountVMName(ctx), std::string(), std::string(),
                               registeredGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to register VM :[%s][%s]", MountVMName(ctx).c_str(),
                        m_pBridge->GetLastErrorString().c_str());
        _LiveMountEnsureError(ErrorCodes::kRegisterVM);
        return 0;
    }
    // Recorded before the last step, so that the context already identifies the machine for an
    // unmount if PostRegisterVM_SNAP fails.
    MountVMGuid(ctx) = registeredGuid;

    std::map<std::string, std::string> mountedNames;
    for (const auto& volume : ctx.m_vecVolSnaps) mountedNames[volume.strVolumeName] = volume.datastore.strName;
    return PostRegisterVM_SNAP(ctx, vm, MountVMName(ctx), mountedNames) != 0 ? 1 : 0;
}

// Entry point of the live unmount. It gives a failure without a code kVolSnapInfo, so a result of
// 0 comes with a reason.
int CVMWareInfo::LiveUnmountVM(MountCtx& ctx) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    if (_LiveUnmountVM(ctx, false)) return 1;
    _LiveMountEnsureError(ErrorCodes::kVolSnapInfo);
    return 0;
}

bool CVMWareInfo::_PowerOffForLiveUnmount(const std::string& vmName, const std::string& vmGuid) {
    if (m_pBridge->PowerOffVM(vmName, vmGuid)) return true;
    // Saved at once, since the look-up that follows is another bridge call and could replace the
    // last error text.
    const std::string reason = m_pBridge->GetLastErrorString();
    // A machine that is off already counts as powered off: a test failover
    // must still unregister it before its datastore goes.
    VMInfoStructs::SVMInfo vm;
    if (m_pBridge->GetVMInfoForVM(vmName, vmGuid, std::string(), MIN_VM_PROPS, 0, vm) && vm.nPowerState == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] is already powered off", vmName.c_str());
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to power off VM [%s][%s]: %s", vmName.c_str(), vmGuid.c_str(),
                    reason.c_str());
    return false;
}

// Stops the machine, then takes away its storage: snapshot volumes for appliance and DR mounts,
// the NFS datastore and its export for the rest. An empty mount name falls back to the original
// machine name. The storage comes last because the machine runs from it.
int CVMWareInfo::_LiveUnmountVM(MountCtx& ctx, bool onFailure) {
    const std::string& name = MountVMName(ctx).empty() ? ctx.m_strVMName : MountVMName(ctx);
    const std::string& guid = MountVMGuid(ctx);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Unmounting VM [%s][%s]", name.c_str(), guid.c_str());
    m_pBridge->SetUseInstanceUuid(true);
    // A test failover's machine that stays registered fails the unmount once
    // the rest of the clean-up has run.
    bool unregistered = true;
    if (!guid.empty()) {
        if (_PowerOffForLiveUnmount(name, guid) && TestFailover(ctx)) unregistered = _UnregisterVM(name, guid);
    }

    if (ApplianceLiveMount(ctx) || DRMount(ctx)) {
        // UnmountSnap needs the volume records. A DR unmount looks them up each time. An appliance
        // unmount does so when the agent asks for it, but not when it cleans up after a failed
        // mount, where the object still holds what that mount collected.
        if (DRMount(ctx)) {
            if (!_GetVOLSNAPInfo(ctx)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfo Failed");
                SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
                return 0;
            }
        } else if (!onFailure && !_GetVOLSNAPInfoTestClones(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfoTestClones Failed");
            SetLastVMError(Code(ErrorCodes::kVolSnapInfo));
            return 0;
        }
        IVMInfo* self = this;
        if (!self->UnmountSnap(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount Snap volume for live mounted VM [%s]",
                            name.c_str());
            return 0;
        }
        return _LiveUnmountUnregistered(unregistered);
    }

    // The look-up does not decide the result and its error does not stay
    // behind a successful call. The unmount answers 0 also when it worked
    // (no disks were mounted): a code it sets tells that the machine or the
    // export stayed.
    const SLastVMError before = GetLastVMErrorPair();
    GetVMInfoForVM(name, guid, std::string(), MIN_VM_PROPS, 0, ctx.m_vmInfo);
    // Cleared so that a code present after UnmountVM can only come from UnmountVM. On success the
    // saved pair is put back, which keeps an error noted before this point.
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    IVMInfo* self = this;
    self->UnmountVM(static_cast<const MountCtx&>(ctx));
    if (GetLastVMError() != VMInfoStructs::VMINFO_ERROR_NONE) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unmount live mounted VM [%s]", name.c_str());
        return 0;
    }
    SetLastVMErrorPair(before);
    return _LiveUnmountUnregistered(unregistered);
}

int CVMWareInfo::_LiveUnmountUnregistered(bool unregistered) {
    if (unregistered) return 1;
    SetLastVMError(Code(ErrorCodes::kStillOnExport));
    return 0;
}

// Runs after a failover, in two stages: first the network cards, then the changes inside the
// guest. A failed network stage returns false before the guest is touched, while a failed guest
// stage only sets a code.
bool CVMWareInfo::PostVMFailover(const RestoreCtx& ctx) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    if (ctx.m_vecNetworkCards.empty() && ctx.m_mapNetworkRules.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Network card list and reconfigure rule list are empty. VM nics will not be reconfigured");
    } else if (_RestoreVMNetwork2(ctx) != 1) {
        _LiveMountEnsureError(ErrorCodes::kReconfigureNetworks, "Failed to reconfigure VM Networks");
        return false;
    }
    if (!_IsModifyingRestoredVMRequired(ctx)) return true;

    // Fetches the new machine with its disk list, which supplies the disks below when the caller
    // has named none.
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, std::string(), VM_PROP_VM_DISK_LIST, 0,
                        ctx.m_newVMInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VMInfo for VM [%s]. Modify IP settings will not be possible",
                        ctx.m_strVMName.c_str());
        return false;
    }
    // The machine is asked to stop before InitMount and the work on its disks, as a running guest
    // would be using them.
    m_pBridge->PowerOffVM(ctx.m_strVMName, ctx.m_strNewVMGuid);
    InitMount();
    // A disk list given by the caller is kept. Otherwise the new machine's disks of backing kind 1
    // are copied, with the disk's own file name as both backup file and index name, because here
    // the live disk is read and not a backup copy. A disk of another kind is passed over.
    if (ctx.m_vecDisks.empty()) {
        for (const auto& disk : ctx.m_newVMInfo.vecDisks) {
            if (disk.nBackingKind != 1) continue;
            VMInfoStructs::SDisk copy = disk;
            copy.eDiskType = static_cast<DiskType_t>(kDiskTypeVcb4);
            copy.strBackupFileName = disk.strFileName;
            copy.strIndexName = disk.strFileName;
            ctx.m_vecDisks.push_back(copy);
        }
    }
    // A failed customisation leaves the failover itself standing.
    if (!ModifyRestoredVM(ctx)) SetLastVMError(Code(ErrorCodes::kGuestCustomization));
    return true;
}
