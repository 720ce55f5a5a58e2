// One machine of a job mounted from its mounted array snapshot: a per-VM
// engine mounts the machine's own snapshot, a proxy-less mount only fills the
// machine record for the direct reads, and otherwise the machine is found in
// the job's metadata document and registered on the ESX host from the
// mounted copies of its datastores.
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "snap/SnapCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

namespace {
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Compares without regard to case, so "4A-ff" matches "4a-FF". Two empty GUIDs also count as
// equal.
bool SameGuid(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

const char kCurrentDocumentVersion[] = "11.0";
const unsigned int kLoadAttempts = 5;
}  // namespace

// Returns a reference into the context, so it is valid only as long as the context is.
const std::string& CVMWareInfo::SnapRegistrationHost(const MountCtx& ctx) { return ctx.m_hostCredentials.strUrl; }

// The first step either finishes the mount itself and clears the flag, or leaves it set so that
// the machine is registered on the ESX host. The flag has meaning only when that step succeeded.
int CVMWareInfo::_MountVM_SNAP(const MountCtx& ctx) {
    bool registerOnEsx = true;
    if (!_PreMountVM_SNAP(ctx, registerOnEsx)) return 0;
    if (!registerOnEsx) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "bESXDSMount[false]. _MountVM_SNAP SUCCESS for vm[%s]",
                        ctx.m_strVMName.c_str());
        return 1;
    }
    if (!_MountVM_SNAP_ESXDS(ctx)) return 0;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "_MountVM_SNAP SUCCESS for vm[%s]", ctx.m_strVMName.c_str());
    return 1;
}

// Chooses the kind of mount and collects what it needs. The per-VM engine is tested first because
// it does not use the job's metadata document. The last error is cleared at the start, so an error
// code found after a failure belongs to this mount.
int CVMWareInfo::_PreMountVM_SNAP(const MountCtx& ctx, bool& registerOnEsx) {
    SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    m_strMetadataFolder = SnapRoles::JobResultsFolder(ctx);
    m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
    // The list is a member, so the datastores of an earlier mount by this object must go before
    // the new ones are read.
    m_vecSnapDatastores.clear();
    if (IsVMBasedSnapEngine(ctx)) {
        registerOnEsx = false;
        return _MountVM_SNAP_VMCentric(ctx);
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Job Result Folder:[%s] for Snap Id:[%s]", m_strMetadataFolder.c_str(),
                    m_strSnapshotJobID.c_str());
    // A missing document (-1) leaves no machine to mount either. The read
    // forgets the object's metadata list, which a caller may hold.
    const std::vector<VMInfoStructs::SDatastoreInfo> held = m_vecMetadataDatastores;
    const int read = ReadSnapMetadataXML(m_vecSnapDatastores, ctx);
    // Put back before the result is tested, so that a failed read leaves the caller's list intact
    // as well.
    m_vecMetadataDatastores = held;
    if (read != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadSnapMetadataXML Failed");
        SetLastVMError(Code(ErrorCodes::kSnapMetadata));
        return 0;
    }
    if (IsVMFailedInSnapBackup(ctx.m_strVMGuid)) return 0;
    ctx.m_bESXProxyLessBackup = CVMDiskInfo::IsProxylessBackupFlagSet();
    if (!ctx.m_bESXProxyLessBackup) return 1;
    registerOnEsx = false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "This is ESX proxy less operation so no need to register the vm");
    return _MountVM_SNAP_Local(ctx);
}

// Copies the machine's entry from the metadata into the context's record, with no call to the ESX
// host. Fails if no datastore lists the machine.
int CVMWareInfo::_MountVM_SNAP_Local(const MountCtx& ctx) {
    std::string configPath;
    bool found = false;
    for (const auto& ds : m_vecSnapDatastores) {
        for (const auto& vm : ds.vecVMs) {
            if (!SameGuid(vm.strVMGuid, ctx.m_strVMGuid)) continue;
            found = true;
            configPath = vm.strConfigFilePath;
            // The context comes in as const, yet its machine record can be written. This is how
            // the result reaches the caller.
            VMInfoStructs::SVMInfo& out = ctx.m_vmInfo;
            out.strDatastoreName = ds.strName;
            out.strDatacenterName = vm.strDatacenterName;
            out.strResourcePool = vm.strResourcePool;
            out.strInventoryPath = vm.strInventoryPath;
            out.vecNetworkCards = vm.vecNetworkCards;
            out.strHostName = vm.strHostName;
            // Leaves only the inner loop. A machine listed by several datastores is therefore
            // copied once for each, and the last one stays until the configuration path below
            // settles the datastore name.
            break;
        }
    }
    // The direct reads would go on with an empty datastore.
    if (!found) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s][%s] is not listed by any datastore of the snapshot metadata",
                        ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return 0;
    }
    // The datastore that holds the configuration file wins over the one that happened to list the
    // machine: with "[ds1] vm1/vm1.vmx" the name becomes ds1 even if ds2 was copied last. A path
    // that cannot be parsed is logged and the listed name stays.
    CWqString datastore, folder, file;
    if (VMwareUtils::ParseVMFileName(configPath.c_str(), datastore, folder, file))
        ctx.m_vmInfo.strDatastoreName = datastore.str();
    else
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", configPath.c_str());
    return 1;
}

// Walks the datastores of the snapshot until it meets the one that both lists the machine and
// holds its configuration file, then registers the machine from the mounted copy. The datastores
// before that one are passed over.
int CVMWareInfo::_MountVM_SNAP_ESXDS(const MountCtx& ctx) {
    std::string host = SnapRegistrationHost(ctx);
    const bool useLocalHost = ZXPlatformInfo().getNumber("VirtualServer", "useLocalHostAsESXProxy", 0u) != 0;
    const std::string localHost = GetLocalVMHost();
    // All three conditions are needed: a backup copy job, a known local host and the setting,
    // which is off by default. Otherwise the host from the credentials is kept.
    if (IsBackupCopyJob(ctx) && !localHost.empty() && useLocalHost) {
        host = localHost;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Setting proxy ESX host to: [%s]", host.c_str());
        m_bMountToLocalProxy = true;
    }
    std::map<std::string, std::string> mounted;
    // The result is not tested here, because a name that could not be found is simply absent from
    // the map, and the look-up in the loop fails for it.
    _PopulateOrgDStoMountedDSMap(ctx, mounted, m_vecSnapDatastores);

    for (const auto& ds : m_vecSnapDatastores) {
        // This check comes before the machines are searched. A datastore without a mounted copy
        // therefore ends the mount even if it does not list the wanted machine, unless the machine
        // was dealt with on an earlier datastore.
        auto it = mounted.find(ds.strName);
        if (it == mounted.end()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the mounted datastore name for original datastore name [%s]",
                            ds.strName.c_str());
            return 0;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[datastore - %s] [Mounted datastore from map - %s] [VM-count - %d]",
                        ds.strName.c_str(), it->second.c_str(), static_cast<int>(ds.vecVMs.size()));
        for (const auto& listed : ds.vecVMs) {
            // A copy, so that the host name set for the local proxy does not change the metadata
            // list held by the object.
            VMInfoStructs::SVMInfo vm = listed;
            if (m_bMountToLocalProxy) vm.strHostName = host;
            if (!SameGuid(vm.strVMGuid, ctx.m_strVMGuid)) continue;
            std::string configPath, regName;
            // PreRegisterVM_SNAP only ever clears these two flags, so both must start as true for
            // each call.
            bool dsMatches = true, needsRegistration = true;
            if (!PreRegisterVM_SNAP(ctx, vm, ds.strName, it->second, host, configPath, regName, dsMatches,
                                    needsRegistration))
                return 0;
            // The machine is listed here but its configuration file is elsewhere. With disks on
            // ds1 and ds2 and the file on ds2, the pass over ds1 ends here and the pass over ds2
            // registers the machine.
            if (!dsMatches) break;
            // A machine already registered under this name counts as mounted, and the steps after
            // a registration are skipped for it.
            if (!needsRegistration) return 1;
            if (!RegisterVM_SNAP(vm, ctx, regName, mounted)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "RegisterVM_SNAP failed");
                return 0;
            }
            return PostRegisterVM_SNAP(ctx, vm, regName, mounted) ? 1 : 0;
        }
    }
    // The streaming mount would go on without a registered machine.
    m_evDebug.Error(__PRETTY_FUNCTION__,
                    "VM [%s][%s] is not listed with its configuration datastore by any datastore of the snapshot",
                    ctx.m_strVMName.c_str(), ctx.m_strVMGuid.c_str());
    SetLastVMError(Code(ErrorCodes::kVMNotFound));
    return 0;
}

// Fills a map from original to mounted datastore name. The indexing role takes the pairs recorded
// by the mount and fails when there are none. The other roles ask for a name per datastore and
// return 1 even if some are missing, which leaves the check to the caller.
int CVMWareInfo::_PopulateOrgDStoMountedDSMap(const MountCtx& ctx, std::map<std::string, std::string>& mounted,
                                              std::vector<VMInfoStructs::SDatastoreInfo>& datastores) {
    if (SnapRoles::IndexingV2(ctx)) {
        std::map<std::string, std::string> names(m_mapMountedDatastoreNames.begin(),
                                                 m_mapMountedDatastoreNames.end());
        if (names.empty()) {
            // Other jobs of the process fill the shared map meanwhile; only
            // the entries this object's mount added belong to this job.
            ZxCriticalSectionLock lock(&c_SnapMountLock);
            for (const std::string& key : m_ownMountKeys.names) {
                auto it = c_OrgdsToMounteds.find(key);
                if (it != c_OrgdsToMounteds.end()) names.insert(*it);
            }
        }
        for (const auto& entry : names) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Populating map of original datastore to mounted ds with key [%s] val [%s]",
                            entry.second.c_str(), entry.first.c_str());
            // The source maps the mounted name to the original one, so each pair is turned round:
            // "snap_ds1" to "ds1" becomes "ds1" to "snap_ds1". If two copies share an original,
            // the last in name order stays.
            mounted[entry.second] = entry.first;
        }
        if (mounted.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Error populating Original to Mounted DS map");
            return 0;
        }
        return 1;
    }
    for (const auto& ds : datastores) {
        std::string name;
        bool ok;
        // Live mounts and short reservations take the name from the volume record of this object.
        // For the others it is worked out from the snapshot job and the datastore's archive file,
        // among other values.
        if (SnapRoles::LiveMount(ctx) || SnapRoles::ShortReservation(ctx))
            ok = GetMountedDatastoreFromVolSnapInfo(ds.strName, m_volSnapInfo, name) != 0;
        else
            ok = GetdatastoreNameForMounting(ds.strName, m_strSnapshotJobID, std::to_string(ctx.m_nZenfoldID),
                                             std::to_string(ds.nArchiveFileId), name, std::string());
        if (ok)
            mounted[ds.strName] = name;
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the mounted datastore name for original datastore name [%s]",
                            ds.strName.c_str());
    }
    return 1;
}

// Decides whether the machine can be registered from this datastore, and under which path and
// name. A return of 0 is a failure. A return of 1 still needs a look at both flags: dsMatches
// cleared means try the next datastore, and needsRegistration cleared means the machine is already
// there.
int CVMWareInfo::PreRegisterVM_SNAP(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, const std::string& sourceDs,
                                    const std::string& mountedDs, std::string& host, std::string& vmxPath,
                                    std::string& regName, bool& dsMatches, bool& needsRegistration) {
    VMInfoStructs::SVMInfo& own = ctx.m_vmInfo;
    // These fields are written before the datastore is checked. After a mismatch they hold the
    // values of the wrong datastore until the call for the next one overwrites them.
    own.strDatastoreName = sourceDs;
    own.strResourcePool = vm.strResourcePool;
    own.strInventoryPath = vm.strInventoryPath;
    own.vecNetworkCards = vm.vecNetworkCards;
    own.strHostName = vm.strHostName;
    vmxPath = vm.strConfigFilePath;

    const std::string& version = SnapRoles::DocumentVersion(ctx);
    // A snapshot count of 0 is held against the machine only for a document with a stated version
    // other than the current one. Version "10.0" with no snapshots fails here, while "11.0" or a
    // document without a version passes.
    if (!version.empty() && strcasecmp(version.c_str(), kCurrentDocumentVersion) != 0 && vm.nSnapshotCount == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Software snapshot creation failed for VM [%s] during snap backup job. Can not mount this VM.",
                        ctx.m_strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kSoftwareSnapshot));
        return 0;
    }
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        return 0;
    }
    if (datastore.str() != sourceDs) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not the required Datastore for registering VMX [%s]",
                        sourceDs.c_str(), vm.strConfigFilePath.c_str());
        dsMatches = false;
        return 1;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "Found the required Datastore for registering VM. Original DS name : [%s] Generated DS name : [%s] "
                    "Configuration File path [%s]",
                    sourceDs.c_str(), mountedDs.c_str(), vmxPath.c_str());
    // Swaps the datastore name and keeps the rest. For source ds1 and mounted snap1, "[ds1]
    // vm1/vm1.vmx" loses its first 3 + 2 characters, the name and its two brackets, and becomes
    // "[snap1] vm1/vm1.vmx". The comparison above guarantees that the path begins with a name of
    // that length.
    vmxPath = "[" + mountedDs + "]" + vmxPath.substr(sourceDs.size() + 2);
    // Must come before the registration name is built, since that name starts from the one in the
    // context.
    if (ctx.m_strVMName.empty()) ctx.m_strVMName = vm.strVMName;

    if (SnapRoles::SnapshotSource(ctx) || SnapRoles::LiveMount(ctx) || ctx.m_bDRTestFailover ||
        SnapRoles::ShortReservation(ctx)) {
        if (!CreateVMXCopy(host, vmxPath, ".copy")) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create the VMX copy");
            return 0;
        }
    }
    regName = ctx.m_strVMName;
    // Live recovery and live mounts keep the machine's own name. The others get a name made with a
    // job ID: that of the running job for a short reservation, and that of the snapshot job
    // otherwise.
    if (!ctx.m_bLiveRecovery && !SnapRoles::LiveMount(ctx)) {
        const std::string job =
            SnapRoles::ShortReservation(ctx) ? std::to_string(ctx.m_nJobID) : m_strSnapshotJobID;
        if (!GetVMNameForRegistration(ctx.m_strVMName, job, regName))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the mounted VM name for original VM name [%s]",
                            ctx.m_strVMName.c_str());
    }
    ctx.m_strCentricVMName = regName;
    VMInfoStructs::SVMInfo found;
    // Looks for a machine that already bears the registration name, for instance from an earlier
    // mount of the same snapshot. Its GUID goes to the context, because the caller then skips the
    // registration.
    if (m_pBridge->GetVMInfoForVM(regName, std::string(), std::string(), 0, 0, found) == 1) {
        ctx.m_strCentricVMGuid = found.strVMGuid;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM:[%s][%s] is already registered with Instance UUID [%s] and BIOS UUID [%s]",
                        regName.c_str(), found.strVMGuid.c_str(), found.strInstanceUuid.c_str(),
                        found.strBiosUuid.c_str());
        needsRegistration = false;
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Registering VMX [%s] as VM:[%s] on host:[%s]", vmxPath.c_str(),
                        regName.c_str(), SnapRegistrationHost(ctx).c_str());
    }
    return 1;
}

// Mounts the hardware snapshot that belongs to this machine alone. A restore first has to learn
// the machine's details from its downloaded metadata; other jobs already have them in the context.
int CVMWareInfo::_MountVM_SNAP_VMCentric(const MountCtx& ctx) {
    if (ctx.m_strCentricVMGuid.empty()) ctx.m_strCentricVMGuid = ctx.m_strVMGuid;
    if (SnapRoles::SnapshotRestore(ctx)) {
        if (!DownloadVMMetadataFiles(ctx, ctx.m_strMountPath)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VM configuration files");
            // A folder that cannot be made keeps its own code.
            _SnapMountEnsureError(ErrorCodes::kSnapMetadata);
            return 0;
        }
        m_vecSnapDatastores.clear();
        if (!ReadVMSnapMetadataXML(ctx, m_vecSnapDatastores, ctx.m_vmInfo, false)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read vm snap metadata");
            _SnapMountEnsureError(ErrorCodes::kSnapMetadata);
            return 0;
        }
        // The metadata has the last word on which machine is mounted, so its GUID and name replace
        // those set from the context, and they must be in place before the mount below.
        ctx.m_strCentricVMGuid = ctx.m_vmInfo.strVMGuid;
        ctx.m_strCentricVMName = ctx.m_vmInfo.strVMName;
    }
    // Through the base pointer the compiler considers only the MountSnap declarations of IVMInfo
    // and not those of this class. An override of a virtual one would still be the one that runs.
    IVMInfo* self = this;
    if (self->MountSnap(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Hardware snapshot mounted for VM:[%s]", ctx.m_strCentricVMName.c_str());
        return 1;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to mount the snapshot for the VM:[%s] guid:[%s]",
                    ctx.m_strCentricVMName.c_str(), ctx.m_strCentricVMGuid.c_str());
    return 0;
}

// Final steps for a freshly registered machine. The optional second registration, off by default,
// comes before the RDM mapping is changed. A failure in either is returned as 0, and nothing is
// undone here.
int CVMWareInfo::PostRegisterVM_SNAP(const MountCtx& ctx, VMInfoStructs::SVMInfo& vm, std::string& regName,
                                     const std::map<std::string, std::string>& mounted) {
    if (ZXPlatformInfo().getNumber("VirtualServer", "bReregisterVMDuringBackup", 0u) != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Reregistering VM [%s]", regName.c_str());
        if (!m_pBridge->ReregisterVM(regName, ctx.m_strCentricVMGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Re-register failed for VM [%s]", regName.c_str());
            return 0;
        }
    }
    if (!ChangeRDMMapping(vm, ctx, mounted)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ChangeRDMMapping failed");
        return 0;
    }
    return 1;
}

int CVMWareInfo::RevertVSSShadowsOnMountedVM(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) {
    return 1;
}

// Fetches the VMX file into the mount folder, changes two identifiers there and sends it back to
// the same place on the datastore. It is meant to run before the machine is registered. On a
// direct host connection it does nothing and reports success.
int CVMWareInfo::ClearVMXUUIDs(const std::string& host, const std::string& vmxPath, const MountCtx& ctx) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Updating VM Instance GUID before registering the VM.");
    if (!m_pBridge->IsVCenterConnection()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Skip instance GUID Update, as this is not a vCenter Connection");
        return 1;
    }
    if (!_PrepareMountPathDirectory(ctx.m_strMountPath.c_str(), true)) {
        SetLastVMError(Code(ErrorCodes::kMountFolder));
        return 0;
    }
    CWqString datastore, folder, file;
    // The file name is used below the local mount folder, so a name that contains a slash or is
    // ".." is refused, as it could lead out of that folder.
    if (!VMwareUtils::ParseVMFileName(vmxPath.c_str(), datastore, folder, file) || !IsPlainFileName(file.str())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vmxPath.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    VMInfoStructs::SHostInfo info;
    if (!m_pBridge->GetHostInfoForHost(host, 0x10000000, 0, info)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get host info for [%s]", SnapRegistrationHost(ctx).c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return 0;
    }
    // A reference into the host record, which therefore has to live until the upload is done.
    const std::string& datacenter = info.strRegisterField5;
    const int version = ConvertHostVersion(info.strVersion);
    VMXFile vmx;
    // Only a file that arrives but cannot be loaded is fetched again, five times in all. A failed
    // download ends the method at once. The loop is left by the break after a good load or by one
    // of the returns.
    for (unsigned int attempt = 1;; ++attempt) {
        if (!_DownloadConfigFile(file.str(), ctx.m_strMountPath, datacenter, datastore.str(), folder.str(), host,
                                 version)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMX file %s", file.c_str());
            return 0;
        }
        if (vmx.LoadFile(file.str(), ctx.m_strMountPath, true)) break;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open VMX file %s", file.c_str());
        if (attempt == kLoadAttempts) {
            SetLastVMError(Code(ErrorCodes::kConfigDownload));
            return 0;
        }
    }
    vmx.SetValue("vc.uuid", "");
    vmx.SetValue("uuid.bios", "");
    // The changes so far exist only in memory. They have to be saved to the mount folder before
    // the upload, which names the file in that folder.
    if (!vmx.SaveFile(file.str(), ctx.m_strMountPath, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open VMX file [%s]", file.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }
    if (!_UploadConfigFile(file.str(), ctx.m_strMountPath, datacenter, datastore.str(), folder.str(), host,
                           version)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload VMX file");
        return 0;
    }
    return 1;
}

// Accepts a single path component: "vm1.vmx" passes, while "a/vm1.vmx", "..", "." and an empty
// name do not. Dots inside a longer name are allowed, so "..vmx" passes.
bool CVMWareInfo::IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
