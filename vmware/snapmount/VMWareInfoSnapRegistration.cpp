// Registration of a machine on an ESX host from the mounted copies of its
// datastores. Its files on the snapshot still describe the source machine:
// working copies ("<file>.copy") are made beside them on the mounted
// datastores, fetched into the mount path, given a new identity and paths to
// the mounted datastores, put back and the machine registered from them. A
// working copy that exists already is the pristine one and is used again.
#include <strings.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqPath.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

namespace {
// A machine is registered from mounted snapshot datastores by editing its files locally and
// putting them back before the host sees them. RegisterVM_SNAP drives the sequence: it settles
// host and paths, fetches the configuration and the snapshot list, edits and saves the
// configuration, and hands the disks to _PointDisksAtMountedDatastores. That method replaces
// source datastore UUIDs with mounted ones and sends each disk layer outside the base folder
// through _RewriteDescriptorOnMounted. Both files are uploaded after these local edits, and
// registration comes last. The local mount path is the shared workspace, so the order of the edits
// matters.
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Paths, folders and extensions are compared this way, while lookups in the mounted map stay
// case-sensitive.
bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The suffix has to be the same for creating a copy and for fetching it, since _FetchWorkingCopy
// builds the remote name from it.
const char kCopy[] = ".copy";
}  // namespace

// Splits a datastore path into its three parts and records kConfigPath on failure, so callers can
// return at once without setting a code. The parts are to be used only after true.
bool CVMWareInfo::_SplitSnapVMPath(const std::string& path, CWqString& datastore, CWqString& folder,
                                   CWqString& file) {
    // The file part is joined to the local mount path: only a plain name.
    if (VMwareUtils::ParseVMFileName(path.c_str(), datastore, folder, file) && IsPlainFileName(file.str()))
        return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", path.c_str());
    SetLastVMError(Code(ErrorCodes::kConfigPath));
    return false;
}

bool CVMWareInfo::_FetchWorkingCopy(const SSnapRegistrationHost& at, const std::string& file,
                                    const std::string& datastore, const std::string& folder,
                                    const std::string& localFolder) {
    const std::string copy = file + kCopy;
    if (!_DownloadConfigFile(copy, localFolder, at.strDatacenter, datastore, folder, at.strHost, at.nVersion))
        return false;
    std::string from = CWqPath::Append(localFolder, copy), to = CWqPath::Append(localFolder, file);
    if (!RenameFile(from, to)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename [%s] to [%s]", from.c_str(), to.c_str());
        return false;
    }
    return true;
}

// Finds the mounted counterpart of the datastore that holds a base disk. The source of the name
// depends on the role in ctx: the caller's map, the volume snapshot information, or a name derived
// from job, ctx and archive file ids.
bool CVMWareInfo::_MountedNameOfBaseDatastore(const MountCtx& ctx, const std::string& baseDs,
                                              const std::map<std::string, std::string>& mounted, std::string& name) {
    // This role needs no archive file id, so it is handled before the id is looked up. A datastore
    // absent from the map clears name and still returns true.
    if (SnapRoles::IndexingV2(ctx)) {
        auto it = mounted.find(baseDs);
        name = it == mounted.end() ? std::string() : it->second;
        return true;
    }
    // The id is needed for both remaining ways: a datastore name that yields none fails here even
    // for a live mount, which does not use the number itself.
    UINT64 archiveFileId = 0;
    if (!GetarchiveFileIDFromDSName(baseDs, archiveFileId)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the archive file id from datastore name:[%s]", baseDs.c_str());
        return false;
    }
    if (SnapRoles::LiveMount(ctx) || SnapRoles::ShortReservation(ctx)) {
        if (!GetMountedDatastoreFromVolSnapInfo(baseDs, m_volSnapInfo, name)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the mounted datastore name for live mount");
            return false;
        }
        return true;
    }
    if (!GetdatastoreNameForMounting(baseDs, m_strSnapshotJobID, std::to_string(ctx.m_nZenfoldID),
                                     std::to_string(archiveFileId), name, std::string())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the mounted datastore name");
        return false;
    }
    return true;
}

// Takes one disk layer through the whole round trip: copy on the mounted datastore, download, UUID
// replacement, upload to the same folder. The edited descriptor stays in the mount path
// afterwards, where the caller reads it to find the next layer down.
bool CVMWareInfo::_RewriteDescriptorOnMounted(const SSnapRegistrationHost& at, const MountCtx& ctx,
                                              const std::string& layer,
                                              const std::map<std::string, std::string>& mounted,
                                              const std::string& sourceUuid, const std::string& mountedUuid) {
    CWqString ds, folder, file;
    if (!_SplitSnapVMPath(layer, ds, folder, file)) return false;
    auto it = mounted.find(ds.str());
    if (it == mounted.end()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find mounted datastore for the datastore [%s] in map", ds.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter [%s] Datastore [%s] VM Config Dir[%s]", at.strDatacenter.c_str(),
                    it->second.c_str(), folder.c_str());
    // Only the first occurrence is replaced, which is the name in brackets. With ds1 mounted as
    // snap1, "[ds1] ds1/a.vmdk" becomes "[snap1] ds1/a.vmdk", so a folder of the same name is
    // kept.
    std::string onMounted = layer;
    onMounted.replace(onMounted.find(ds.str()), ds.str().size(), it->second);
    // The copy must exist before the fetch, which downloads the ".copy" name and not the layer
    // itself.
    if (!CreateVMXCopy(at.strHost, onMounted, kCopy)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create the VMX copy");
        return false;
    }
    if (!_FetchWorkingCopy(at, file.str(), it->second, folder.str(), ctx.m_strMountPath)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMDK file %s", file.c_str());
        return false;
    }
    // Only 0 is a failure. A descriptor in which nothing was replaced is still uploaded, as it may
    // name its parent without a datastore UUID.
    if (UpdateVMDKFileWithDatastoreUUID(file.str(), ctx.m_strMountPath, sourceUuid, mountedUuid) == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "UpdateVMDKFileWithDatastoreUUID Failed");
        return false;
    }
    if (!_UploadConfigFile(file.str(), ctx.m_strMountPath, at.strDatacenter, it->second, folder.str(), at.strHost,
                           at.nVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_UploadConfigFile Failed");
        return false;
    }
    return true;
}

// Returns 1 once the host has accepted the machine and 0 on failure. Steps already done are not
// undone here: edited files may remain in the mount path and on the mounted datastores. The map
// must lead from each source datastore name to its mounted name.
int CVMWareInfo::RegisterVM_SNAP(VMInfoStructs::SVMInfo& vm, const MountCtx& ctx, std::string& regName,
                                 const std::map<std::string, std::string>& mounted) {
    const std::string& local = ctx.m_strMountPath;
    // A DR test failover uses the mount path as it is; the other callers get it prepared first,
    // before anything is downloaded into it.
    if (!ctx.m_bDRTestFailover && !_PrepareMountPathDirectory(local.c_str(), true)) {
        SetLastVMError(Code(ErrorCodes::kMountFolder));
        return 0;
    }
    SSnapRegistrationHost at;
    at.strHost = SnapRegistrationHost(ctx);
    // The host is replaced before it is used for anything: datacenter, version, file transfers and
    // registration must all refer to the same one.
    if (m_bMountToLocalProxy) {
        const std::string localHost = GetLocalVMHost();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ESX host [%s] will be used instead of [%s]", localHost.c_str(),
                        at.strHost.c_str());
        at.strHost = localHost;
    }
    VMInfoStructs::SHostInfo hostInfo;
    if (!m_pBridge->GetHostInfoForHost(at.strHost, 0x10000000, 0, hostInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get host info for [%s]", at.strHost.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    at.strDatacenter = hostInfo.strRegisterField5;
    at.nVersion = ConvertHostVersion(hostInfo.strVersion);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter: [%s], Host Version: [%s] Host: [%s]", at.strDatacenter.c_str(),
                    hostInfo.strVersion.c_str(), at.strHost.c_str());
    // Checked before any file is copied or changed, so a machine too new for the host leaves the
    // mounted datastores untouched.
    if (!m_pBridge->VerifyVMXVersionForHost(vm.strHardwareVersion, at.strHost)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] has a hardware version [%s] which is not compatible with host [%s]",
                        vm.strVMName.c_str(), vm.strHardwareVersion.c_str(), at.strHost.c_str());
        SetLastVMError(Code(ErrorCodes::kHostVersionTooLow), m_pBridge->GetLastErrorString());
        return 0;
    }

    CWqString configDs, configFolder, configFile;
    if (!_SplitSnapVMPath(vm.strConfigFilePath, configDs, configFolder, configFile)) return 0;
    // configPath is rewritten in place to name the mounted datastore, and this is the path
    // registered at the end. mountedConfigDs receives the mounted name for the transfers.
    std::string configPath = vm.strConfigFilePath, mountedConfigDs;
    if (!ReplaceDSNameInVMFilePath(configPath, mounted, configDs.str(), mountedConfigDs)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Could not replace datastore name in [%s] with mounted datastore corresponding to [%s]",
                        configPath.c_str(), configDs.c_str());
        return 0;
    }
    for (const auto& ds : m_vecSnapDatastores)
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Non-filtered Datastore UUID [%s]", ds.strUuid.c_str());

    // Points into vm.fileLayout.vecFiles, so that list must not be changed while the entry is in
    // use.
    const VMInfoStructs::SVMFile* vmsdEntry = nullptr;
    for (const auto& file : vm.fileLayout.vecFiles) {
        // The extension runs from the last dot and is compared without case, so "web.01.VMSD"
        // matches. Names without a dot are passed over, and the first match is taken.
        const size_t dot = file.strFileName.rfind('.');
        if (dot != std::string::npos && EqualNoCase(file.strFileName.substr(dot), ".vmsd")) {
            vmsdEntry = &file;
            break;
        }
    }
    if (!vmsdEntry) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find .vmsd file for VM [%s]", vm.strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }
    CWqString vmsdDs, vmsdFolder, vmsdFile;
    if (!_SplitSnapVMPath(vmsdEntry->strFileName, vmsdDs, vmsdFolder, vmsdFile)) return 0;
    // The snapshot list lies beside the configuration file.
    const std::string folder = vmsdFolder.str();
    std::string vmsdPath = vmsdEntry->strFileName, mountedVmsdDs;
    if (!ReplaceDSNameInVMFilePath(vmsdPath, mounted, vmsdDs.str(), mountedVmsdDs)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not replace datastore name in [%s] with [%s]",
                        vmsdEntry->strFileName.c_str(), mountedVmsdDs.c_str());
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VMSD File name:[%s]", vmsdFile.c_str());
    // Has to come before the fetch of the list below, which looks for the ".copy" file on the
    // mounted datastore.
    if (!CreateVMXCopy(at.strHost, vmsdPath, kCopy)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create the VMX copy");
        return 0;
    }
    if (!_FetchWorkingCopy(at, configFile.str(), mountedConfigDs, folder, local)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", configFile.c_str());
        return 0;
    }
    if (!_FetchWorkingCopy(at, vmsdFile.str(), mountedConfigDs, folder, local)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMSD file %s", vmsdFile.c_str());
        return 0;
    }

    VMXFile vmx;
    if (!vmx.LoadFile(configFile.str(), local, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }
    // Disks that the configuration names but the snapshot does not hold. If the configuration
    // cannot be read as machine information, the list stays empty and the removal of disks further
    // down is left out; the registration itself goes on.
    std::vector<std::string> notSnapped;
    VMInfoStructs::SVMInfo fromVmx;
    if (vmx.GetVMInfo(fromVmx))
        GetNotSnappedDiskList(fromVmx.vecDisks, vm.fileLayout.vecDisks, notSnapped);
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VMInfo from VMX");

    // Both stay empty when the uuid.action setting is used, since the platform then creates the
    // identity itself. The state file step later receives biosUuid in either case.
    CWqString biosUuid, instanceUuid;
    if (ZXPlatformInfo().getNumber("VirtualServer", "bUseUuidActionCreateFlag", 0u) != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Will use uuid.action flag");
        vmx.SetValue("uuid.action", "create");
    } else {
        // The stored location belongs to the source machine. It is emptied together with writing
        // new UUIDs, so that the copy does not carry a location that contradicts its place.
        vmx.SetValue("uuid.location", "");
        if (!CreateAndAddUUIDToVMX(vmx, biosUuid, instanceUuid, !ctx.m_bLiveRecovery)) {
            SetLastVMError(Code(ErrorCodes::kConfigDownload));
            return 0;
        }
    }
    vmx.SetValue("displayName", regName);
    // The derived name is a path to the source machine's swap file. Emptied, it lets the host work
    // out a new one for the copy.
    vmx.SetValue("sched.swap.derivedName", "");
    vmx.DisconnectIndependentDisks();
    vmx.ResetCDRomConnections();
    // A live recovery keeps the addresses because the machine takes the place of the source. Other
    // copies may run beside it and would clash on the network.
    if (!ctx.m_bLiveRecovery) vmx.ClearMACAddresses();
    if (ctx.m_bCrashConsistent) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Attempting to remove bus sharing and multi-writer flags since the backup was crash consistent");
        vmx.ResetBusSharing();
        vmx.RemoveMultiWriterFlag();
    }
    // Raw mappings are switched off in the configuration, not deleted. A disk with bus type
    // "scsi", bus 0 and unit 1 gives the key "scsi0:1.present", which is set to "FALSE".
    for (const auto& disk : vm.fileLayout.vecDisks)
        if (disk.eDiskType == VwDiskTypeVmfsRawDeviceMap)
            vmx.SetValue(disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber) +
                             ".present",
                         "FALSE");
    // Registered from the unsaved file, the machine would carry the source's
    // identity and network addresses.
    if (!vmx.SaveFile(configFile.str(), local, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VMX file [%s]", configFile.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }
    // From here on the edits go to the local files by name and not through vmx, which keeps the
    // state it had when saved. Saving vmx again later would overwrite those edits.
    bool configChanged = true, vmsdChanged = false;

    // The setting defaults to 1, so the removal takes place unless it is turned off. Disks are
    // taken out of both files, because a snapshot list that still named them would disagree with
    // the configuration.
    if (!notSnapped.empty() && ZXPlatformInfo().getNumber("VirtualServer", "nFixVMFilesForFilteredDatastores", 1u)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing not backed up Disks from VM as registry key is set.");
        if (!RemoveDisksFromVMwareConfigFile(local, configFile.str(), notSnapped)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VMX: [%s] Failed to remove disks which were not snap backed up.",
                            configFile.c_str());
            return 0;
        }
        if (!RemoveDisksFromVMSD(ctx, vmsdFile.str(), notSnapped)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VMSD: [%s] Failed to remove disks which were not snap backed up.",
                            vmsdFile.c_str());
            return 0;
        }
        vmsdChanged = true;
    }

    // Runs after the removal and before the uploads, so that the mounted datastores receive both
    // files with all their changes at once. It records no further code here; a failure ends the
    // registration.
    if (!_PointDisksAtMountedDatastores(at, vm, ctx, mounted, vmx, configFile.str(), vmsdFile.str(), configChanged,
                                        vmsdChanged))
        return 0;

    // The reloaded object is used for nothing else: loading proves that the file can still be
    // parsed after the edits by name, before it replaces the one on the mounted datastore.
    if (configChanged) {
        VMXFile reloaded;
        if (!reloaded.LoadFile(configFile.str(), local, true)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX File [%s]", configFile.c_str());
            return 0;
        }
        if (!_UploadConfigFile(configFile.str(), local, at.strDatacenter, mountedConfigDs, folder, at.strHost,
                               at.nVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_UploadConfigFile Failed for VMX File");
            return 0;
        }
    }
    if (vmsdChanged && !_UploadConfigFile(vmsdFile.str(), local, at.strDatacenter, mountedConfigDs, folder,
                                          at.strHost, at.nVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_UploadConfigFile Failed for VMSD File");
        return 0;
    }

    // The initial 1 matters only as a default. If the setting is present, 0 means fix and any
    // other number means skip; if it is absent, ShouldFixVMSNFile decides from the datastores,
    // host and files.
    int skipStateFiles = 1;
    const bool skipGiven = ZXPlatformInfo().getNumber("VirtualServer", "nSkipVMSNFile", &skipStateFiles);
    const bool fixStateFiles =
        skipGiven ? skipStateFiles == 0 : ShouldFixVMSNFile(mounted, at.strHost, vm.fileLayout.vecFiles);
    if (fixStateFiles) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Fixing VMSN files for not snap backed up disks");
        if (!FixVMSNForNotSnappedDisks(vm, ctx, mounted, at.strDatacenter, at.strHost, at.nVersion, biosUuid.str(),
                                       notSnapped)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove not snap backed up disks from VMSN");
            return 0;
        }
    }

    // The host reads the files from the mounted datastore at this point, so all uploads must be
    // complete. The path is the rewritten configPath and not the one in vm.
    if (m_pBridge->RegisterVM(at.strHost, configPath, regName, std::string(), std::string(), ctx.m_strCentricVMGuid))
        return 1;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Fail to register VM :[%s][%s]", ctx.m_strCentricVMName.c_str(),
                    ctx.m_strCentricVMGuid.c_str());
    // An error recorded earlier is more exact than the general registration code, so it is kept
    // and the bridge's text is added only when none was set.
    if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE)
        SetLastVMError(Code(ErrorCodes::kRegisterVM), m_pBridge->GetLastErrorString());
    return 0;
}

// Goes through the disks one by one and returns false at the first that cannot be redirected. The
// two flags are only passed on or raised here, so a change noted by the caller is kept. vmx serves
// for reading one setting; the edits are made in the local files named by configFile and vmsdFile.
bool CVMWareInfo::_PointDisksAtMountedDatastores(const SSnapRegistrationHost& at, VMInfoStructs::SVMInfo& vm,
                                                 const MountCtx& ctx,
                                                 const std::map<std::string, std::string>& mounted, VMXFile& vmx,
                                                 const std::string& configFile, const std::string& vmsdFile,
                                                 bool& configChanged, bool& vmsdChanged) {
    const std::string& local = ctx.m_strMountPath;
    for (const auto& disk : vm.fileLayout.vecDisks) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk File Name:[%s] Disk Parent Disk Name:[%s]",
                        disk.strFileName.c_str(), disk.strParentPath.c_str());
        // Must stand before the check for empty names, so that a filtered disk with an incomplete
        // layout does not fail the registration.
        if (IsDiskMarkedFiltered(disk)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk:[%s] has been filtered during quillmark.",
                            disk.strParentPath.c_str());
            continue;
        }
        if (disk.strFileName.empty() || disk.strParentPath.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Parent disk or child disk is empty.Check VM configuration for disk layout");
            return false;
        }
        CWqString diskDs, diskFolder, diskFile, baseDs, baseFolder, baseFile;
        if (!_SplitSnapVMPath(disk.strFileName, diskDs, diskFolder, diskFile) ||
            !_SplitSnapVMPath(disk.strParentPath, baseDs, baseFolder, baseFile))
            return false;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk Datastore:[%s][%s] Parent Disk Datastore:[%s][%s]", diskDs.c_str(),
                        diskFolder.c_str(), baseDs.c_str(), baseFolder.c_str());
        std::string mountedName;
        if (!_MountedNameOfBaseDatastore(ctx, baseDs.str(), mounted, mountedName)) return false;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounted datastore name from the map:[%s]", mountedName.c_str());
        VMInfoStructs::SDatastoreInfo mountedInfo;
        // The mounted volume has a UUID of its own, and the "/vmfs" paths in the files refer to
        // volumes by UUID. Source and mounted UUID together form the replacement pair for this
        // disk.
        if (!m_pBridge->GetDSInfoForDS(mountedName, std::string(), std::string(), 0, 0, mountedInfo)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetDSInfoForDS() failed..!!");
            // The mounted datastore is gone: the registration must not fail
            // without a code.
            SetLastVMError(Code(ErrorCodes::kMountSnapVolumes), m_pBridge->GetLastErrorString());
            return false;
        }
        std::string sourceUuid;
        if (!GetOriginalDatastoreUUID(baseDs.str(), sourceUuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "getOriginalDatastoreUUID failed");
            return false;
        }
        const std::string& mountedUuid = mountedInfo.strUuid;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounted datastore:[%s][%s]  Original datastore uuid:[%s]",
                        mountedName.c_str(), mountedUuid.c_str(), sourceUuid.c_str());

        // When the current file and the base share datastore and folder, no descriptor is
        // rewritten; only the configuration and the snapshot list are handled. Both parts must
        // match: the same datastore with another folder goes the longer way below.
        if (EqualNoCase(diskDs.str(), baseDs.str()) && EqualNoCase(diskFolder.str(), baseFolder.str())) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Same Datastore with same config Dir.Check for VMX file configuration for Multi datastore");
            _PointConfigAndListAtVolume(configFile, vmsdFile, local, sourceUuid, mountedUuid, configChanged,
                                        vmsdChanged);
            continue;
        }

        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk with multiple datastores found");
        // Raised before the updates are tried, so both files are uploaded even if no UUID was
        // found in them for this disk.
        configChanged = vmsdChanged = true;
        // The configuration may name the base disk on its own datastore too:
        // the registered copy must not run on the source's disk.
        if (UpdateVMDKFileWithDatastoreUUID(configFile, local, sourceUuid, mountedUuid) != 1)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "No /vmfs path of datastore [%s] updated in the vmx file...Soft failure",
                            baseDs.c_str());
        // Every layer away from the base disk's folder: a layer in the middle
        // that still named the source datastore would read the source's live
        // disk under the mounted copy. The document names only the current
        // file and the base, so the chain is followed down through each
        // rewritten descriptor's parent hint; layers a record lists are
        // taken as well.
        std::vector<std::string> layers;
        // The current file is left out here and added once after the loop, because the recorded
        // children may include it.
        for (const auto& child : disk.vecChildDisks)
            if (!EqualNoCase(child.strFileName, disk.strFileName)) layers.push_back(child.strFileName);
        layers.push_back(disk.strFileName);
        std::set<std::string> rewritten;
        // The list grows while it is walked, hence an index and not an iterator, which push_back
        // could invalidate. With the base in folder "a" and only "[ds2] b/x-2.vmdk" known, its
        // descriptor may lead to "[ds2] b/x-1.vmdk", which is appended and handled next; a parent
        // in the base folder then adds no more.
        for (size_t i = 0; i < layers.size(); ++i) {
            CWqString ds, layerFolder, file;
            if (!_SplitSnapVMPath(layers[i], ds, layerFolder, file)) return false;
            // Layers beside the base disk need no rewriting, and their parents are not looked up,
            // so the walk ends there.
            if (EqualNoCase(ds.str(), baseDs.str()) && EqualNoCase(layerFolder.str(), baseFolder.str())) continue;
            // A parent hint can lead to a layer that was already listed. The lower-case path keeps
            // it from being rewritten twice and also stops a chain that refers back to itself.
            if (!rewritten.insert(FXString::ToLower(layers[i])).second) continue;
            if (!_RewriteDescriptorOnMounted(at, ctx, layers[i], mounted, sourceUuid, mountedUuid)) return false;
            std::string descriptor;
            // Reads the local file that the call above has just edited, so the parent hint may
            // already carry the mounted UUID. That is why mountedUuid and the base datastore's
            // name are passed on to resolve it.
            if (!ReadVMDKFileForUUIDUPdate(CWqPath::Append(local, file.str()), descriptor)) return false;
            const std::string parent =
                ParentLayerOfDescriptor(layers[i], descriptor, m_vecSnapDatastores, baseDs.str(), mountedUuid);
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Layer [%s] runs above [%s]", layers[i].c_str(), parent.c_str());
            // An empty parent means that no further layer was found, and nothing is added for this
            // chain.
            if (!parent.empty()) layers.push_back(parent);
        }

        // The result has three outcomes: 0 is a failure, 1 means paths were replaced, and anything
        // else that none was. The last is accepted for a machine with at least two snapshots or
        // with snapshot.redoNotWithParent set. With one snapshot and the setting absent, the
        // registration fails.
        const int list = UpdateVMDKFileWithDatastoreUUID(vmsdFile, local, sourceUuid, mountedUuid);
        if (list == 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Update VMSD file %s", vmsdFile.c_str());
            return false;
        }
        if (list == 1) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VMSD file updated successfully");
        } else if (vm.nSnapshotCount >= 2) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "This is R2 VM as disk uuid is enabled..Continue");
        } else if (vmx.GetValueAsBool("snapshot.redoNotWithParent", false)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "VMX has redoNotWithParent = true. Neglect VMSD update failures");
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Something wrong with VM Configuration");
            return false;
        }
    }
    return true;
}
