// Machines registered from the backup-store datastore: the backed-up
// machine's folder on the export becomes a registered machine whose disks
// point at the files the export really holds, optionally with its writes
// redirected into a snapshot on a real datastore; plus the checks and
// prefetch requests around it and the browse mount that uses it.
#include <string>
#include <vector>

#include "common/GuidUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/CWqString.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

using VMInfoStructs::EVMInfoError;

namespace {
// A key and value file in the machine's folder that VMXFile can load. Its entries give the
// original place of the configuration file and of each disk, which is the link between the
// configuration and the file names on the export.
const char* const kCatalogFile = "catalog";
// Holds one subfolder per machine name on the redirect datastore; the trailing slash lets the name
// be appended directly.
const char* const kRedirectFolder = "__QY_TEMP__/";
// Compared with the result of ConvertHostVersion, so it must stay in that function's number form.
const int kLowestRedirectHostVersion = 500;

// Takes an integer constant to the enum type that SetLastVMError receives; the cast checks no
// range.
EVMInfoError Code(int code) { return static_cast<EVMInfoError>(code); }

// Extension after the last ".", without regard to case.
bool HasExtension(const std::string& name, const char* extension) {
    // The extension argument must include the dot, because substr keeps it: "a.VMDK" gives ".VMDK"
    // and matches ".vmdk", while "a.vmx.bak" gives ".bak" and does not match ".vmx". A name
    // without a dot never matches.
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && FXString::CompareNoCase(name.substr(dot), extension) == 0;
}

// "dir/sub/a.vmdk" gives "a.vmdk" and a name without a slash comes back whole. A path ending in a
// slash gives an empty name, which has no extension and so drops out of the listing loop.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares exactly, case included, unlike HasExtension: a generated disk name has to equal the
// listed one letter for letter.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
    for (const auto& entry : list)
        if (entry == item) return true;
    return false;
}
}  // namespace

// Builds the name under which the export holds a disk. Controller "scsi", bus 0, unit 1 and file
// "a.vmdk" give "scsi0-1-a.vmdk", which is then encoded. Bus and unit keep apart two disks that
// share a file name but come from different folders. The format must match the names on the
// export, or _PointDisksAtExport finds no match and disconnects the disk.
std::string CVMWareInfo::GeneratePxfsVMDKName(const CWqString& fileName, const CWqString& controllerType, int bus,
                                              int unit) {
    CWqString name;
    name.Format("%s%s-%s-%s", controllerType, CWqString(std::to_string(bus).c_str()),
                CWqString(std::to_string(unit).c_str()), fileName);
    return GetEncodedIndexingName(name.str());
}

// Replaces uuid.bios and, if setInstanceUuid is true, vc.uuid; otherwise instanceUuid is left as
// it came. The changes exist only in the loaded file until the caller saves it. If the second GUID
// cannot be created, the result is false although the first is already replaced.
bool CVMWareInfo::CreateAndAddUUIDToVMX(VMXFile& file, CWqString& biosUuid, CWqString& instanceUuid,
                                        bool setInstanceUuid) {
    // Each identity in the configuration file's own form; the new values go
    // back to the caller in that form (the snapshot state files take it).
    auto renew = [&](const char* key, CWqString& out, std::string& before) {
        std::string guid;
        if (!CreateGuid(guid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create a new [%s]", key);
            return false;
        }
        out = guid.c_str();
        // Converts in place, so it has to run before SetValue; the file and the caller then hold
        // the same text.
        ReformatGuidToVMX(out);
        // Read before the value is overwritten, as the log line shows the old identity next to the
        // new one.
        before = file.GetValue(key);
        file.SetValue(key, out.c_str());
        return true;
    };
    std::string before;
    if (!renew("uuid.bios", biosUuid, before)) return false;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Original BIOS UUID: [%s] Generated BIOS UUID: [%s]", before.c_str(),
                       biosUuid.c_str());
    if (!setInstanceUuid) return true;
    if (!renew("vc.uuid", instanceUuid, before)) return false;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Original VC UUID: [%s] Generated VC UUID: [%s]", before.c_str(),
                       instanceUuid.c_str());
    return true;
}

// Prefetches and lists the machine's folder, brings configuration and catalog to the staging
// folder, edits the configuration there, uploads it and registers the machine from it. The
// datastore must already be mounted on the host. vmName carries the wanted name in and the name in
// use out; vmInfo describes the new or reused machine on success. A null wantedDisks connects
// every disk found on the export.
bool CVMWareInfo::RegisterVMFromPxFSDatastore(PxfsCtx& ctx, std::string& vmName, bool prependConfigName,
                                              const std::string& vmGuid, VMInfoStructs::SVMInfo& vmInfo,
                                              bool reuseExisting, std::vector<VMInfoStructs::SDisk>* wantedDisks,
                                              const std::string& resourcePool, const std::string& vmFolder,
                                              bool keepUuids) {
    const std::string& host = ctx.m_strHostName;
    const std::string& datastore = ctx.m_strDatastoreName;
    const std::string& staging = ctx.m_strStagingPath;

    VMInfoStructs::SHostInfo hostInfo;
    if (!m_pBridge->GetHostInfoForHost(host, VM_PROP_HOST_RSC_POOL_INFO, 0, hostInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get host info for [%s]", host.c_str());
        return false;
    }
    // Passed as the datacenter to each download and to the upload. It refers into hostInfo, which
    // therefore has to live as long as it is used.
    const std::string& datacenter = hostInfo.strRegisterField5;
    const int hostVersion = ConvertHostVersion(hostInfo.strVersion);

    Pxfs::PxfsConfigClient client(ctx.m_strServerName, 0, nullptr, 0);
    // Comes before the listing, so that the server has been asked for the folder by the time the
    // host reads it. The last argument is false here, whereas PrefetchFlatFiles passes true to
    // include the disk data.
    const int prefetch =
        client.PrefetchPxfsVMWareExport(ctx.m_nExportHandle, ctx.m_strShareName, ctx.m_strAccessPath, vmGuid, false);
    if (prefetch != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prefetch Pxfs share [%s] on [%s].", ctx.m_strShareName.c_str(),
                        ctx.m_strServerName.c_str());
        // Here the client's own return code is reported, not the general download error used by
        // the steps that follow.
        SetPXFSErrorCode(ctx, prefetch);
        return false;
    }

    // The machine's folder on the export: the access path without its
    // leading "/", then the backed-up machine's GUID.
    const std::string folder =
        (ctx.m_strAccessPath.empty() ? std::string() : ctx.m_strAccessPath.substr(1)) + "/" + vmGuid;
    // With access path "/a/b" and GUID "g1" the folder is "a/b/g1", relative to the datastore's
    // root.
    std::vector<std::string> listing;
    if (!m_pBridge->GetFilesOnDSForHost(host, datastore, folder, false, listing)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get file listing from the Pxfs datastore");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // Listed names become local file names in the staging folder: base
    // names only, so that no listed text can lead out of it.
    std::string configName;
    std::vector<std::string> exportDisks;
    for (const auto& entry : listing) {
        const std::string name = BaseName(entry);
        if (HasExtension(name, ".vmx")) {
            // If the listing holds several configuration files, the last one counts, and
            // isTemplate follows that choice.
            configName = name;
        } else if (HasExtension(name, ".vmtx")) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "vmtx file was found, VM is a template");
            configName = name;
        } else if (HasExtension(name, ".vmdk")) {
            exportDisks.push_back(name);
        }
    }
    if (configName.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "vmx file was not found");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // Decides at the end whether writes may be redirected: a template is registered without the
    // snapshot step.
    const bool isTemplate = HasExtension(configName, ".vmtx");
    // Has the form "[store] a/b/g1/web.vmx". The lookup and the registration share this string, so
    // both mean the same file.
    const std::string configPath = "[" + datastore + "] " + folder + "/" + configName;

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Checking if VMX [%s] is already registered.", configPath.c_str());
    // Looks by path first, since the machine may be registered under a name other than the wanted
    // one. Reuse at this point leaves the configuration on the export as it is.
    if (m_pBridge->GetVMInfoForVMByVMX(configPath, c_pxfsRegistrationMask, 0, vmInfo)) {
        if (reuseExisting) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found VM [%s] registered using VMX file [%s]. Reusing it",
                            vmInfo.strVMName.c_str(), configPath.c_str());
            // The caller gets the name the machine really has, which can differ from the one it
            // asked for.
            vmName = vmInfo.strVMName;
            return true;
        }
        m_evDebug.Error(__PRETTY_FUNCTION__, "Found VM [%s] registered using VMX file [%s].", vmInfo.strVMName.c_str(),
                        configPath.c_str());
        SetLastVMError(Code(ErrorCodes::kVMExists));
        return false;
    }

    if (!_DownloadConfigFile(configName, staging, datacenter, datastore, folder, host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download VMX file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // The catalog is as necessary as the configuration: without it no disk could be matched to its
    // file on the export.
    if (!_DownloadConfigFile(kCatalogFile, staging, datacenter, datastore, folder, host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download VM catalog file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }

    VMXFile vmx;
    VMInfoStructs::SVMInfo configInfo;
    if (!vmx.LoadFile(configName, staging, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // configInfo keeps the disks as they were backed up, so _PointDisksAtExport can walk them
    // while it changes vmx.
    if (!vmx.GetVMInfo(configInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VMInfo from VMX file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // Checked before the upload, so an unsupported hardware version leaves the export's
    // configuration unchanged and nothing registered.
    if (!m_pBridge->VerifyVMXVersionForHost(configInfo.strHardwareVersion, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Host [%s] does not support VM Version [%s]", host.c_str(),
                        configInfo.strHardwareVersion.c_str());
        SetLastVMError(Code(ErrorCodes::kHostVersionTooLow), m_pBridge->GetLastErrorString());
        return false;
    }

    if (prependConfigName) {
        // A display name that already contains the wanted name is used alone: "db_41" with "41"
        // stays "db_41". With "db" and "41" FitRegistrationName makes one name of both. An empty
        // vmName is found in any text and so yields the display name.
        const std::string& display = configInfo.strVMName;
        vmName = display.find(vmName) == std::string::npos ? VMwareUtils::FitRegistrationName(display, vmName) : display;
    }
    configInfo.strVMName = vmName;

    // Needs the final name, hence its place after the naming step. A failure is only logged,
    // because the registration goes through the GUID folder and not through the link.
    if (client.CreateLink(ctx.m_strShareName, ctx.m_strAccessPath, vmGuid, vmName) != 0)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create symbolic link for VM [%s] with guid [%s]. Soft failure",
                        vmName.c_str(), vmGuid.c_str());

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Checking if VM is already registered with name [%s]", vmName.c_str());
    // The second check goes by name, which is final only now that the configuration has been read.
    // It treats reuseExisting as the path check does and still comes before the edited
    // configuration is uploaded.
    if (m_pBridge->GetVMInfoForVM(vmName, std::string(), std::string(), c_pxfsRegistrationMask, 0, vmInfo)) {
        if (reuseExisting) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found VM with name [%s]. Using this VM", vmName.c_str());
            return true;
        }
        m_evDebug.Error(__PRETTY_FUNCTION__, "Found VM with name [%s].", vmName.c_str());
        SetLastVMError(Code(ErrorCodes::kVMExists));
        return false;
    }

    VMXFile catalog;
    if (!catalog.LoadFile(kCatalogFile, staging, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load catalog file");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    CWqString configDatastore, configFolder, configFile;
    // Gives the original home of the configuration file. It separates disks that lay beside that
    // file, known by their bare name, from disks elsewhere, known by their full path.
    if (!VMwareUtils::ParseVMFileName(catalog.GetValue("config.vmx").c_str(), configDatastore, configFolder, configFile)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VMX name from catalog");
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Correcting Disk names for Pxfs");
    _PointDisksAtExport(vmx, configInfo, catalog, configDatastore.str(), configFolder.str(), exportDisks, wantedDisks);

    // From here to the save, settings that belong to the original machine's surroundings are
    // replaced. The location hash and the derived swap file name, for example, would still refer
    // to the old folder.
    vmx.ResetCDRomConnections();
    vmx.ResetFloppyConnections();
    vmx.SetValue("displayName", vmName.c_str());
    vmx.SetValue("uuid.location", "");
    vmx.SetValue("sched.swap.derivedName", "");
    // New identities keep the registered copy distinct from the original machine, which may still
    // exist; keepUuids leaves both values as backed up.
    if (!keepUuids) {
        CWqString bios, instance;
        CreateAndAddUUIDToVMX(vmx, bios, instance, true);
    }
    if (!vmx.SaveFile(configName, staging, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Error saving VMX file [%s]", configName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // RegisterVM reads the configuration from the datastore, not from staging, so the edited file
    // has to be there first.
    if (!_UploadConfigFile(configName, staging, datacenter, datastore, folder, host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload VMX file");
        SetLastVMError(Code(ErrorCodes::kConfigUpload));
        return false;
    }

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Registering VM with name [%s] from path [%s]", vmName.c_str(),
                    configPath.c_str());
    std::string newGuid;
    // newGuid identifies the registered machine, while vmGuid stays the backed-up machine's and
    // names the folder. The calls after this one need newGuid.
    if (!m_pBridge->RegisterVM(host, configPath, vmName, resourcePool, vmFolder, newGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to register VM [%s]", vmName.c_str());
        SetLastVMError(Code(ErrorCodes::kRegisterVM), m_pBridge->GetLastErrorString());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "new VM [%s] Guid = [%s]", vmName.c_str(), newGuid.c_str());
    m_pBridge->ClearVMAlarms(vmName, newGuid);

    // Fills vmInfo for the new machine; the redirect below takes the host's name, version and
    // build from it.
    if (!GetVMInfoForVM(vmName, newGuid, host, c_pxfsRegistrationMask, 0, vmInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", vmName.c_str());
        SetLastVMError(Code(ErrorCodes::kRegisterVM));
        return false;
    }
    WorkAroundCTKError(vmName, newGuid, vmInfo.strHostBuild, hostVersion);

    // Skipped for templates and when no redirect datastore is set. If the redirect fails, the
    // registration is undone, so no machine stays behind that would write to the export's files.
    if (!ctx.m_strRedirectDatastore.empty() && !isTemplate &&
        !RedirectWritesToDatastore(ctx.m_strRedirectDatastore, host, vmName, newGuid, vmInfo)) {
        // The redirect's error stays the reason of the failure.
        const SLastVMError cause = GetLastVMErrorPair();
        m_pBridge->UnregisterVM(vmName, newGuid);
        SetLastVMErrorPair(cause);
        return false;
    }
    return true;
}

// Leads each disk from its catalog entry to its file on the export. If "disk.scsi0:1.diskname" is
// "[ds1] web/a.vmdk", the name is generated from "scsi", 0, 1 and "a.vmdk"; if exportDisks has it,
// "scsi0:1.fileName" is set to it, otherwise "scsi0:1.present" becomes "false". Only vmx in memory
// changes, so the caller must save it.
void CVMWareInfo::_PointDisksAtExport(VMXFile& vmx, const VMInfoStructs::SVMInfo& configInfo, const VMXFile& catalog,
                                      const std::string& configDatastore, const std::string& configFolder,
                                      const std::vector<std::string>& exportDisks,
                                      const std::vector<VMInfoStructs::SDisk>* wantedDisks) {
    for (const auto& disk : configInfo.vecDisks) {
        // Entries of disks with another backing kind stay exactly as the configuration has them.
        if (disk.nBackingKind != 1) continue;
        const std::string node = disk.strBusType + std::to_string(disk.nBusNumber) + ":" +
                                 std::to_string(disk.nUnitNumber);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "%s:%d:%d = '%s'", disk.strBusType.c_str(),
                        static_cast<int>(disk.nBusNumber), static_cast<int>(disk.nUnitNumber),
                        disk.strFileName.c_str());
        const std::string key = "disk." + node + ".diskname";
        const std::string entry = node + ".fileName";
        std::string value = catalog.GetValue(key);
        std::string source;
        if (value.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find disk [%s] in catalog", key.c_str());
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Found %s in catalog file", value.c_str());
            CWqString ds, dir, file;
            // If the text does not parse, value keeps the catalog's text and source stays empty,
            // so only a listed name equal to that text can still match.
            if (VMwareUtils::ParseVMFileName(value.c_str(), ds, dir, file)) {
                // This is the form strBackupFileName is compared with. For a configuration in
                // "[ds1] web", the disk "[ds1] web/a.vmdk" becomes "a.vmdk", while "[ds2]
                // data/a.vmdk" keeps its full text.
                source = ds.str() == configDatastore && dir.str() == configFolder ? file.str() : value;
                value = GeneratePxfsVMDKName(file, CWqString(disk.strBusType.c_str()),
                                             static_cast<int>(disk.nBusNumber), static_cast<int>(disk.nUnitNumber));
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Generated Pxfs file name: %s", value.c_str());
            }
        }
        bool connect = false;
        // A disk that the export does not hold is disconnected and does not fail the registration.
        if (!value.empty() && Contains(exportDisks, value)) {
            // A null list means no filter, but an empty list connects nothing. The loop tests the
            // pointer before reading its size and stops at the first match.
            connect = wantedDisks == nullptr;
            for (size_t i = 0; wantedDisks && i < wantedDisks->size() && !connect; ++i) {
                const std::string& backupName = (*wantedDisks)[i].strBackupFileName;
                m_evDebug.Debug(__PRETTY_FUNCTION__, "strProxyName = %s", backupName.c_str());
                connect = backupName == source;
            }
            if (!connect)
                m_evDebug.Debug(__PRETTY_FUNCTION__, "disk [%s],[%s] is filtered and will not be connected",
                                value.c_str(), source.c_str());
        }
        if (connect) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Updated %s = '%s'", entry.c_str(), value.c_str());
            // A bare file name is resolved against the configuration's own folder, which is the
            // machine's folder on the export.
            vmx.SetValue(entry, value);
        } else {
            const std::string present = node + ".present";
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disconnected %s = '%s'", present.c_str(), "false");
            // The fileName entry still names the original file; marking the device as absent keeps
            // it from being opened at power-on.
            vmx.SetValue(present, "false");
        }
    }
}

// Takes a snapshot whose files lie on redirectDatastore; later writes go there and the base disks
// on the export stay unchanged. The machine must be registered and vmInfo already filled, as the
// host's name, version and build come from it. On success vmInfo is read anew; on failure the
// caller undoes the registration.
bool CVMWareInfo::RedirectWritesToDatastore(const std::string& redirectDatastore, const std::string& esxHost,
                                            const std::string& vmName, const std::string& vmGuid,
                                            VMInfoStructs::SVMInfo& vmInfo) {
    VMInfoStructs::SDatastoreInfo target;
    if (!m_pBridge->GetDSInfoForDS(redirectDatastore, std::string(), esxHost, 0, 0, target)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] Not found!!", redirectDatastore.c_str());
        return false;
    }
    // Machine "web_41" gets "__QY_TEMP__/web_41", a folder of its own per machine name.
    const std::string folder = kRedirectFolder + vmName;
    m_pBridge->CreateDatastoreFolder("[" + redirectDatastore + "] " + folder, vmInfo.strHostName);

    // Stops here on a host that is too old, before any setting of the machine is touched.
    if (ConvertHostVersion(vmInfo.strHostVersion) < kLowestRedirectHostVersion) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Host version [%s] is not supported", vmInfo.strHostVersion.c_str());
        SetLastVMError(Code(ErrorCodes::kRelocateHostTooOld));
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Setting snapshot location of VM [%s] to [%s] %s for host version [%s]",
                    vmName.c_str(), redirectDatastore.c_str(), folder.c_str(), vmInfo.strHostVersion.c_str());
    // Must precede the snapshot: one taken earlier would put its files in the machine's own folder
    // on the export.
    if (!m_pBridge->SetVMSnapshotLocation(vmName, vmGuid, redirectDatastore, folder, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to set snapshot location of VM [%s]", vmName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath), m_pBridge->GetLastErrorString());
        return false;
    }
    WorkAroundCTKError(vmName, vmGuid, vmInfo.strHostBuild, ConvertHostVersion(vmInfo.strHostVersion));
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating snapshot of VM [%s] to redirect writes to datastore [%s]",
                    vmName.c_str(), redirectDatastore.c_str());
    std::string snapshot;
    if (!m_pBridge->CreateBackupSnapshot(vmName, vmGuid, false, false, snapshot)) {
        // Fetched at once and kept, so that the log and the stored error carry the same text.
        const std::string reason = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create snapshot of VM [%s] - %s", vmName.c_str(),
                        reason.c_str());
        SetLastVMError(Code(ErrorCodes::kCreateSnapshot), reason);
        return false;
    }
    // The snapshot gives the disks new current files, so the vmInfo read before it is out of date.
    if (!GetVMInfoForVM(vmName, vmGuid, esxHost, c_pxfsRegistrationMask, 0, vmInfo)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", vmName.c_str());
        SetLastVMError(Code(ErrorCodes::kVMNotFound));
        return false;
    }
    return true;
}

// Has three answers: a failed lookup of the machine or the datastore gives PXFS_VM_UNKNOWN, so the
// caller can tell "could not find out" from "not there".
CVMWareInfo::EPxfsVMPlace CVMWareInfo::CheckVMOnPxFSDatastore(PxfsCtx& ctx, const std::string& vmName,
                                                              const std::string& vmGuid) {
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(vmName, vmGuid, std::string(), 0, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", vmName.c_str());
        return PXFS_VM_UNKNOWN;
    }
    VMInfoStructs::SDatastoreInfo datastore;
    // The loop below relies on vecVMs, hence the request for the datastore's machine list in the
    // mask.
    if (!m_pBridge->GetDSInfoForDS(ctx.m_strDatastoreName, std::string(), ctx.m_strHostName,
                                   VM_PROP_DS_VM_LIST | VM_PROP_DS_ALL_VMS | VM_PROP_VM_HOST_INFO, 0, datastore)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get datastore [%s] on host [%s]",
                        ctx.m_strDatastoreName.c_str(), ctx.m_strHostName.c_str());
        return PXFS_VM_UNKNOWN;
    }
    // Matches by GUID, since a name can change; an empty list means the machine is not on the
    // datastore.
    for (const auto& listed : datastore.vecVMs)
        if (listed.strVMGuid == vmGuid) return PXFS_VM_ON_DATASTORE;
    return PXFS_VM_NOT_ON_DATASTORE;
}

// Works as best effort: a failed request is logged and the loop goes on to the next disk, and the
// caller gets no result. Without disks nothing is requested.
void CVMWareInfo::PrefetchFlatFiles(PxfsCtx& ctx, const std::string&, const std::string& vmGuid,
                                    std::vector<VMInfoStructs::SDisk>& disks) {
    Pxfs::PxfsConfigClient client(ctx.m_strServerName, 0, nullptr, 0);
    for (const auto& disk : disks) {
        CWqString ds, dir, file;
        // "[ds1] g1/web.vmdk" gives "web.vmdk", then "web", and with GUID "g1" the logged name
        // "g1/web-flat.vmdk", the data file beside the descriptor. A name that does not parse is
        // used whole.
        std::string stem = VMwareUtils::ParseVMFileName(disk.strFileName.c_str(), ds, dir, file) ? file.str() : disk.strFileName;
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos) stem.resize(dot);
        const std::string flat = vmGuid + "/" + stem + "-flat.vmdk";
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Initiating Prefetch for [%s]", flat.c_str());
        // The server is asked for the machine's folder with its data; the
        // flat file name names the disk in the logs.
        if (client.PrefetchPxfsVMWareExport(ctx.m_nExportHandle, ctx.m_strShareName, ctx.m_strAccessPath, vmGuid,
                                            true) != 0)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Error prefetching [%s]", flat.c_str());
    }
}

// Mounts the datastore, then registers the machine from it; returns 1 on success and 0 on failure
// with an error set. The results go back through ctx even though it is const.
int CVMWareInfo::_MountVM_Pxfs(const MountCtx& ctx) {
    PxfsCtx& pxfs = ctx.m_pxfsCtx;
    // Set first, because the registration downloads, edits and uploads its files through this
    // folder.
    pxfs.m_strStagingPath = MountRoles::PxfsStagingPath(ctx);
    if (!MountPxFSDatastore(pxfs)) {
        // The general code is only a fallback; a more precise error set further down is kept.
        if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(ErrorCodes::kMountDatastore));
        return 0;
    }
    std::string name;
    // The archive file ID goes into the name, so mounts of one machine from different archive
    // files can be told apart.
    GetVMNameForRegistration(ctx.m_strVMName, std::to_string(ctx.m_nArchiveFileID), name);
    // The registration puts the display name in front where needed. Reuse is allowed, so a
    // repeated mount succeeds with the machine already registered; all disks found are connected
    // and the identities are renewed.
    if (!RegisterVMFromPxFSDatastore(pxfs, name, true, ctx.m_strVMGuid, ctx.m_vmInfo, true, nullptr, std::string(),
                                     std::string(), false)) {
        // Needed because some failures, such as the host lookup, return without setting an error
        // of their own.
        if (GetLastVMError() == VMInfoStructs::VMINFO_ERROR_NONE) SetLastVMError(Code(ErrorCodes::kMountVMFromMedia));
        return 0;
    }
    // These describe the registered machine, while m_strVMGuid still holds the backed-up one's
    // GUID.
    ctx.m_strCentricVMGuid = ctx.m_vmInfo.strVMGuid;
    ctx.m_strCentricVMName = ctx.m_vmInfo.strVMName;
    // Replaced only at the end, since the original name was the input for the registration name
    // above.
    ctx.m_strVMName = name;
    return 1;
}
