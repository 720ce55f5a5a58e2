// Raw device mappings of a machine registered from a mounted array
// snapshot: each mapping whose LUN the array cloned is pointed at the clone
// (a temporary mapping of the clone gives a new mapping file, which the
// disk's own descriptor then names), and the configuration switches off
// mappings of LUNs that were not cloned and sets the modes of mappings and
// independent disks for the mount.
#include <cstring>
#include <map>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/file/CWqPath.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

namespace {
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

const unsigned long long kRegisteredVMMask = 0x20000059ull;

// Roles of the mount context in a registration from a mounted snapshot.
const std::string& RegisteredName(const MountCtx& c) { return LiveMountRoles::MountVMName(c); }
const std::string& RegisteredGuid(const MountCtx& c) { return LiveMountRoles::MountVMGuid(c); }
// The machine's information is asked from this address; the file transfers later use the host name
// which that information reports.
const std::string& MountEsxHost(const MountCtx& c) { return c.m_hostCredentials.strUrl; }
// The machine runs from the array snapshot in place of its primary.
bool LiveMountFromPrimary(const MountCtx& c) {
    // This answer decides how much of the source's setup survives: when true, physical mappings
    // keep their type and virtual ones their independent flags; otherwise physical ones become
    // virtual and modes are set to persistent.
    return LiveMountRoles::DRMount(c) && !LiveMountRoles::TestFailover(c);
}

bool IsMapping(const VMInfoStructs::SDisk& disk) {
    return disk.eDiskType == VwDiskTypeVmfsRawDeviceMap || disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap;
}

// Builds the prefix of the disk's keys in the configuration: bus type scsi, bus 0 and unit 3 give
// scsi0:3, to which callers add endings such as .present or .fileName.
std::string DeviceNode(const VMInfoStructs::SDisk& disk) {
    return disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber);
}

// One quoted value of a descriptor replaced: from keyword, the text from
// valueAt places on up to and including the next quote found from
// (valueAt + 1) places on. False, with the text as it was, when the keyword,
// its opening quote or the closing quote is missing.
bool ReplaceQuotedValue(std::string& text, const char* keyword, size_t valueAt, const std::string& value) {
    // Only the first occurrence of the keyword is looked at. In the text VMFSRDM "a.vmdk" with
    // valueAt 8, the keyword fills places 0 to 6, the blank is place 7 and the opening quote must
    // be at place 8.
    const size_t at = text.find(keyword);
    if (at == std::string::npos || at + valueAt >= text.size() || text[at + valueAt] != '"') return false;
    const size_t close = text.find('"', at + valueAt + 1);
    if (close == std::string::npos) return false;
    // Both quotes belong to the replaced stretch, hence the + 1: with the opening quote at 8 and
    // the closing one at 15, eight characters go and the new value comes with quotes of its own.
    text.replace(at + valueAt, close - (at + valueAt) + 1, "\"" + value + "\"");
    return true;
}
}  // namespace

std::map<std::string, std::string> CVMWareInfo::_MountedLunMap() {
    // Other jobs of the process fill and empty the map meanwhile.
    ZxCriticalSectionLock lock(&c_SnapMountLock);
    // The returned copy is built before the lock is destroyed, so callers can search it at leisure
    // without holding the lock. It does not follow later changes to the shared map.
    return c_OrigUUIDToMountedUUID;
}

// Reads the local descriptor, changes one quoted value in memory and swaps the file in one step.
// On false the descriptor on disk still has its old content, so a caller can skip the disk without
// repairing anything.
bool CVMWareInfo::_EditVMDKDescriptor(const std::string& folder, const std::string& fileName, const char* keyword,
                                      size_t valueAt, const std::string& value) {
    const std::string path = CWqPath::Append(folder, fileName);
    const std::string temp = path + ".tmp";
    std::string content;
    if (!ReadVMDKFileForUUIDUPdate(path, content)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open VMDK file [%s]", path.c_str());
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Contents of VMDK file before editing: \n %s", content.c_str());
    // A descriptor without the expected value is treated as an error and not as nothing to do:
    // uploading it unchanged would leave the disk on its old mapping.
    if (!ReplaceQuotedValue(content, keyword, valueAt, value)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No quoted %s value in VMDK file [%s], left unchanged", keyword,
                        path.c_str());
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Contents of VMDK file after editing: \n %s", content.c_str());
    // The descriptor is replaced only once the new content is written
    // whole: a short write must not leave a cut descriptor to upload.
    CAtomicFileWriter writer;
    if (!writer.Open(path, temp, 0644)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open temp VMDK file [%s]", temp.c_str());
        return false;
    }
    // Commit runs only after a complete Write. The failed stage is asked for afterwards because
    // both steps share this branch, and a failed rename has two paths to report while a failed
    // write has one.
    if (!writer.Write(content) || !writer.Commit()) {
        if (writer.FailedStage() == CAtomicFileWriter::eRename)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename file from [%s] to [%s]. Error details [%s]",
                            writer.TempPath().c_str(), path.c_str(), writer.ErrorText().c_str());
        else
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write temp VMDK file [%s]. Error details [%s]",
                            writer.TempPath().c_str(), writer.ErrorText().c_str());
        return false;
    }
    return true;
}

// The name goes in without datastore or folder, as _RemapRDMDisk passes it, so the mapping file
// has to lie in the same folder as the descriptor that names it.
bool CVMWareInfo::ModifyVMDKExtentDescription(const std::string& folder, const std::string& fileName,
                                              const std::string& mappingFile) {
    // "VMFSRDM", a blank, then the quoted mapping file name.
    return _EditVMDKDescriptor(folder, fileName, "VMFSRDM", 8, mappingFile);
}

// Place 11 follows from the ten letters of createType and the equals sign. The old type is not
// checked here; the caller decides from eDiskType whether the change is wanted.
bool CVMWareInfo::ChangeRDMTypeFromPhysicalToVirtual(const std::string& folder, const std::string& fileName) {
    // "createType=" then the quoted type.
    return _EditVMDKDescriptor(folder, fileName, "createType", 11, "vmfsRawDeviceMap");
}

// Fetches one descriptor into localFolder under its own file name. Datastore and folder are taken
// from path, so path must be a full datastore path.
bool CVMWareInfo::DownloadVMDKBaseFile(const std::string& path, const std::string& localFolder,
                                       const std::string& host, const std::string& datacenter, int hostVersion,
                                       bool copyFirst) {
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(path.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not parse VM file [%s]", path.c_str());
        return false;
    }
    // The copy comes before the download because _RemapRDMDisk later uploads an edited descriptor
    // to this same path. If the copy fails the disk is given up while its descriptor is still
    // untouched.
    if (copyFirst && !CreateVMXCopy(host, path, ".copy")) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create a copy of [%s], skipping this disk", path.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Downloading file [%s] to [%s]", path.c_str(), localFolder.c_str());
    if (!_DownloadConfigFile(file.str(), localFolder, datacenter, datastore.str(), folder.str(), host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMDK file %s, skipping this disk", file.c_str());
        return false;
    }
    return true;
}

// Points one mapping at the cloned LUN: a temporary disk on the clone yields a mapping file, the
// base descriptor is downloaded and made to name it, the temporary disk is taken off and the
// descriptor is uploaded. False means that this disk is skipped, not that the mount has failed.
bool CVMWareInfo::_RemapRDMDisk(const VMInfoStructs::SDisk& disk, const MountCtx& ctx,
                                const std::map<std::string, std::string>& mountedNames,
                                const std::map<std::string, std::string>& luns, const std::string& datacenter,
                                const std::string& host, int hostVersion) {
    const std::string& mountPath = ctx.m_strMountPath;
    CWqString ds, folder, file;
    if (!VMwareUtils::ParseVMFileName(disk.strFileName.c_str(), ds, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not parse VM file [%s]", disk.strFileName.c_str());
        return false;
    }
    // What the later steps need from this call is mountedDs, the mounted name of the disk's
    // datastore: the new mapping, the base descriptor and the upload are all addressed with it.
    std::string onMounted = disk.strFileName, mountedDs;
    if (!ReplaceDSNameInVMFilePath(onMounted, mountedNames, ds.str(), mountedDs)) return false;
    if (disk.strLunUuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Original LUN UUID is empty. Skipping disk [%s]", disk.strFileName.c_str());
        return false;
    }
    // A LUN that is absent from the map and one with an empty clone id end the same way, since
    // without a clone there is nothing to map.
    auto lun = luns.find(disk.strLunUuid);
    const std::string mountedLun = lun == luns.end() ? std::string() : lun->second;
    if (mountedLun.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find mounted LUN UUID for [%s], skipping disk [%s]",
                        disk.strLunUuid.c_str(), disk.strFileName.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk = [%s] Original LUN UUID = [%s] Mounted LUN UUID = [%s]",
                    disk.strFileName.c_str(), disk.strLunUuid.c_str(), mountedLun.c_str());
    const bool fromPrimary = LiveMountFromPrimary(ctx);
    // Only a virtual mapping in a live mount from the primary keeps its own flags. In the other
    // cases the temporary disk is added as not independent and persistent.
    const bool ownFlags = fromPrimary && disk.eDiskType == VwDiskTypeVmfsRawDeviceMap;
    const std::string added =
        m_pBridge->AddRDMToVM(RegisteredName(ctx), RegisteredGuid(ctx), folder.str(), mountedDs, false,
                              ownFlags ? disk.bIndependent : false, ownFlags ? disk.bPersistent : true, mountedLun);
    if (added.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't add new RDM, skipping this disk");
        return false;
    }
    std::string mapping = added;
    // The bridge returns the descriptor's path, while the extent line must name the mapping file
    // beside it: [ds] vm/vm_1.vmdk becomes [ds] vm/vm_1-rdm.vmdk.
    const size_t ext = mapping.find(".vmdk");
    if (ext == std::string::npos) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find .vmdk in [%s]", added.c_str());
        return false;
    }
    mapping.replace(ext, strlen(".vmdk"), "-rdm.vmdk");
    CWqString mapDs, mapFolder, mapFile, baseDs, baseFolder, baseFile;
    if (!VMwareUtils::ParseVMFileName(mapping.c_str(), mapDs, mapFolder, mapFile) ||
        !VMwareUtils::ParseVMFileName(disk.strParentPath.c_str(), baseDs, baseFolder, baseFile)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not parse VM file [%s]", mapping.c_str());
        return false;
    }
    // The descriptor to edit is that of the base disk named by strParentPath. With snapshots on
    // the disk, strFileName is a later layer, and the mapping is named at the bottom of the chain.
    const std::string base =
        VMwareUtils::BuildVMFileName(mountedDs.c_str(), folder.c_str(), baseFile.c_str()).str();
    if (!DownloadVMDKBaseFile(base, mountPath, host, datacenter, hostVersion, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Error downloading the base VMDK [%s]", base.c_str());
        return false;
    }
    if (!ModifyVMDKExtentDescription(mountPath, baseFile.str(), mapFile.str())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not edit the VMDK file, skipping this disk");
        return false;
    }
    // The temporary mapping was added as a virtual one, so a descriptor that still says physical
    // is changed to match. A live mount from the primary leaves the type alone.
    if (disk.eDiskType == VwDiskTypeVmfsPassThroughRawDeviceMap && !fromPrimary &&
        !ChangeRDMTypeFromPhysicalToVirtual(mountPath, baseFile.str())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not change physical RDM to virtual, skipping this disk");
        return false;
    }
    // The rewritten descriptor names the added disk's mapping file, which
    // stays on the datastore.
    if (!m_pBridge->RemoveDiskFromVM(RegisteredName(ctx), RegisteredGuid(ctx), added, false))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to delete disk [%s] from VM [%s]", added.c_str(),
                        RegisteredName(ctx).c_str());
    // Up to this call the edits exist only in the local file, so a disk that failed earlier still
    // has its old descriptor on the datastore. A failed removal of the temporary disk is logged
    // and does not hold the upload back.
    if (!_UploadConfigFile(baseFile.str(), mountPath, datacenter, mountedDs, folder.str(), host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload VMDK [%s], will skip this disk", baseFile.c_str());
        return false;
    }
    return true;
}

// Sorts the backed up disks, remaps the mappings that have a clone and then has the configuration
// adjusted. Single disks may fail without failing the call; unreadable machine data, an unusable
// mount folder or a failed configuration step do fail it.
bool CVMWareInfo::ChangeRDMMapping(const VMInfoStructs::SVMInfo& backedUp, const MountCtx& ctx,
                                   const std::map<std::string, std::string>& mountedNames) {
    const std::string& mountPath = ctx.m_strMountPath;
    CWqString ds, folder, vmxName;
    if (!VMwareUtils::ParseVMFileName(backedUp.strConfigFilePath.c_str(), ds, folder, vmxName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse the VMX file [%s]", backedUp.strConfigFilePath.c_str());
        return false;
    }
    VMXFile previous;
    // The configuration from the backup has to be in memory before DownloadVMXAndDisconnectDisks
    // fetches the registered one into the same folder, where a file of the same name would replace
    // it.
    if (!previous.LoadFile(vmxName.str(), mountPath, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not load previous VMX file [%s] from [%s]", vmxName.c_str(),
                        mountPath.c_str());
        return false;
    }
    VMInfoStructs::SVMInfo registered;
    if (!m_pBridge->GetVMInfoForVM(RegisteredName(ctx), RegisteredGuid(ctx), MountEsxHost(ctx), kRegisteredVMMask, 0,
                                   registered)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't get vminfo for VM [%s]", RegisteredName(ctx).c_str());
        return false;
    }
    // One copy serves both the sorting and the remapping, so a job that empties the shared map in
    // between cannot make a disk chosen here lose its clone halfway.
    const std::map<std::string, std::string> luns = _MountedLunMap();
    std::vector<VMInfoStructs::SDisk> mappings, independents;
    // An id missing from the map is logged as an error. An id with an empty clone is a known LUN
    // that was not cloned and is passed over quietly; the configuration step deals with it.
    for (const auto& disk : backedUp.fileLayout.vecDisks) {
        if (IsMapping(disk)) {
            auto it = luns.find(disk.strLunUuid);
            if (it == luns.end())
                m_evDebug.Error(__PRETTY_FUNCTION__, "Disk[%s] with original lun uuid[%s] not found in map.",
                                disk.strFileName.c_str(), disk.strLunUuid.c_str());
            else if (!it->second.empty())
                mappings.push_back(disk);
        } else if (disk.bIndependent) {
            independents.push_back(disk);
        }
    }
    if (mappings.empty()) m_evDebug.Debug(__PRETTY_FUNCTION__, "No RDMs found on the VM [%s]", backedUp.strVMName.c_str());
    if (independents.empty())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No independent disks found for VM [%s]", backedUp.strVMName.c_str());
    // Records that a descriptor was replaced. The configuration may need no edit of its own, yet
    // the machine must still be reloaded, so the flag is handed on.
    bool changed = false;
    if (!mappings.empty() || !independents.empty()) {
        if (!_PrepareMountPathDirectory(mountPath.c_str(), true)) {
            SetLastVMError(Code(ErrorCodes::kMountFolder));
            return false;
        }
        const std::string& datacenter = registered.strDatacenterName;
        const int hostVersion = ConvertHostVersion(registered.strHostVersion);
        const std::string& host = registered.strHostName;
        // A disk that fails keeps its original mapping; the others go on.
        for (const auto& disk : mappings)
            if (_RemapRDMDisk(disk, ctx, mountedNames, luns, datacenter, host, hostVersion)) changed = true;
    }
    // Called even when both lists are empty, because a virtual mapping without a clone is in
    // neither list and still has to be switched off.
    if (!DownloadVMXAndDisconnectDisks(registered, backedUp, ctx, previous, changed)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "DownloadVMXAndDisconnectDisks failed");
        return false;
    }
    return true;
}

// Adjusts the registered machine's configuration from the backed up disk list: download, edit by
// device node, then save, upload and reload if something changed. The previous configuration only
// supplies values that the downloaded one lacks.
bool CVMWareInfo::DownloadVMXAndDisconnectDisks(const VMInfoStructs::SVMInfo& registered,
                                                const VMInfoStructs::SVMInfo& backedUp, const MountCtx& ctx,
                                                VMXFile& previous, bool changedEarlier) {
    const std::string& mountPath = ctx.m_strMountPath;
    const int hostVersion = ConvertHostVersion(registered.strHostVersion);
    CWqString ds, folder, vmxName;
    if (!VMwareUtils::ParseVMFileName(registered.strConfigFilePath.c_str(), ds, folder, vmxName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse the VMX file [%s]", registered.strConfigFilePath.c_str());
        return false;
    }
    const std::string& datacenter = registered.strDatacenterName;
    const std::string& host = registered.strHostName;
    if (!_DownloadConfigFile(vmxName.str(), mountPath, datacenter, ds.str(), folder.str(), host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download VMX file [%s]", vmxName.c_str());
        return false;
    }
    VMXFile vmx;
    if (!vmx.LoadFile(vmxName.str(), mountPath, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not load VMX file [%s]", vmxName.c_str());
        return false;
    }
    const std::map<std::string, std::string> luns = _MountedLunMap();
    const bool fromPrimary = LiveMountFromPrimary(ctx);
    bool changed = false;
    for (const auto& disk : backedUp.fileLayout.vecDisks) {
        const std::string node = DeviceNode(disk);
        if (disk.eDiskType == VwDiskTypeVmfsRawDeviceMap) {
            auto it = luns.find(disk.strLunUuid);
            if (it == luns.end() || it->second.empty()) {
                // The snapshot does not hold the LUN: the mapping would reach
                // the source's live LUN.
                if (!vmx.GetValue(node + ".fileName").empty()) {
                    vmx.SetValue(node + ".present", "FALSE");
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Removed vRDM [%s]", disk.strFileName.c_str());
                    changed = true;
                }
                // Leaving the loop here keeps the lines below from setting the same device to
                // present again.
                continue;
            }
        }
        if (!IsMapping(disk) && !disk.bIndependent) continue;
        vmx.SetValue(node + ".present", "TRUE");
        // Registration can leave these two keys empty. They are filled from the backed up
        // configuration, since a device marked present needs its type and file name; values
        // already there are kept.
        for (const char* sub : {".deviceType", ".fileName"})
            if (vmx.GetValue(node + sub).empty()) vmx.SetValue(node + sub, previous.GetValue(node + sub));
        if (fromPrimary) {
            if (disk.eDiskType == VwDiskTypeVmfsRawDeviceMap && disk.bIndependent)
                vmx.SetValue(node + ".mode",
                             disk.bPersistent ? "independent-persistent" : "independent-nonpersistent");
        } else {
            // Here the mode is overwritten whatever it was, because an independent disk takes no
            // part in machine snapshots.
            vmx.SetValue(node + ".mode", "persistent");
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Removed independent flag from [%s]", disk.strFileName.c_str());
        }
        changed = true;
    }
    // Saving comes before the upload, which sends the local file, and the reload comes last so
    // that the host reads the new files and not the old ones.
    if (changed) {
        if (!vmx.SaveFile(vmxName.str(), mountPath, true)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Could not save VMX file [%s]", vmxName.c_str());
            return false;
        }
        if (!_UploadConfigFile(vmxName.str(), mountPath, datacenter, ds.str(), folder.str(), host, hostVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload VMX file [%s]", vmxName.c_str());
            return false;
        }
    }
    // A descriptor replaced by ChangeRDMMapping is reason enough to reload: with changed false and
    // changedEarlier true, no configuration is uploaded but the machine is still reloaded.
    if ((changed || changedEarlier) && !m_pBridge->ReloadVM(registered.strVMName, registered.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't reload VM [%s]", registered.strVMName.c_str());
        return false;
    }
    return true;
}
