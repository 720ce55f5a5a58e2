// The configuration of the machine a restore writes into, read before the
// backed-up configuration is rewritten for it: its place on the datastore,
// the device node of each restored disk, and its current configuration
// file (identity texts into the context, each disk's VMFS path into the
// file list).
#include <map>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxEnv.h"
#include "platform/file/FXFile.h"
#include "vmware/VMWareInfo.h"
#include "vmware/restore/RestoreLocalFiles.h"

using VMInfoStructs::SVMInfo;

namespace {
// The pause falls between attempts and not after the last one, so five attempts sleep at most 4 x
// 5000 ms, or 20 seconds, plus the time of the downloads.
const int kVmfsPathAttempts = 5;
const unsigned long kVmfsPathPauseMs = 5000;
// The one disk type whose empty VMFS path causes another attempt.
const DiskType_t kSlotDisk = static_cast<DiskType_t>(18);

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

bool CVMWareInfo::_ReadRestoreTargetConfig(const RestoreCtx& ctx, const SVMInfo& vm, const std::string& localFolder,
                                           bool takeVmfsPath, SRestoreTargetConfig& target) {
    // Results go both to target and to the context, whose disk list and identity texts are written
    // although it is passed as const. A false return can leave either partly filled, so the caller
    // must not use them then.
    CWqString dsText, folderText, fileText;
    if (!_ParseRestoreVMConfigPath(vm, dsText, folderText, fileText)) return false;
    target.datastore = dsText.str();
    target.folder = folderText.str();
    target.file = fileText.str();
    // Cuts at the last dot: "web.01.vmx" gives "web.01". Without a dot, rfind returns npos and the
    // whole name is kept.
    target.baseName = target.file.substr(0, target.file.rfind('.'));
    target.datacenter = vm.strFileDatacenterName;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter [%s] Datastore [%s] VM Config Dir [%s] VM Config File [%s]",
                    target.datacenter.c_str(), target.datastore.c_str(), target.folder.c_str(),
                    target.baseName.c_str());
    // A different datastore is logged and accepted. The download below uses the place the machine
    // reports, not the one requested.
    if (target.datastore != ctx.m_strDestDatastore)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Datastore names do not match (restoreCtx = %s,  new VM = %s)",
                        ctx.m_strDestDatastore.c_str(), target.datastore.c_str());

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Virtual Device Node Map");
    for (const auto& d : vm.vecDisks)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   [%s:%d:%d] File [%s]   Parent [%s]", d.strBusType.c_str(),
                        d.nBusNumber, d.nUnitNumber, d.strFileName.c_str(), d.strParentPath.c_str());
    // Disks are paired by exact, case-sensitive file name, and an entry without a name is passed
    // over so that it cannot match a nameless disk. An entry without a match keeps the device node
    // it had.
    for (auto& entry : ctx.m_vecDisks)
        for (const auto& d : vm.vecDisks)
            if (!entry.strFileName.empty() && entry.strFileName == d.strFileName) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Found disk [%s] was added at [%s%d:%d]", entry.strFileName.c_str(),
                                d.strBusType.c_str(), d.nBusNumber, d.nUnitNumber);
                entry.strBusType = d.strBusType;
                entry.nBusNumber = d.nBusNumber;
                entry.nUnitNumber = d.nUnitNumber;
                // Taken from the machine's record when the caller asks for it; parsing the
                // configuration file below works on the same list afterwards.
                if (takeVmfsPath) entry.strNewFilePath = d.strNewFilePath;
            }
    // An entry left without a bus type is reported for diagnosis and does not fail the call.
    for (const auto& entry : ctx.m_vecDisks)
        if (entry.nBackingKind == 1 && entry.strBusType.empty())
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to locate virtual device node for [%s]",
                            entry.strFileName.c_str());

    target.hostVersion = ConvertHostVersion(vm);
    // Checked after the device nodes are assigned, so those are in the context even when this step
    // fails.
    if (localFolder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download VM config file [%s] for vmfs path mappings",
                        target.file.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload), "No temporary folder for the configuration file");
        return false;
    }
    // Each attempt downloads the file again, because parsing the same copy twice would show the
    // same empty paths. Only empty paths lead to another attempt; a failed download or parse ends
    // the call at once.
    for (int attempt = 1; attempt <= kVmfsPathAttempts; ++attempt) {
        if (!_DownloadConfigFile(target.file, localFolder, target.datacenter, target.datastore, target.folder,
                                 ctx.m_strDestHost, target.hostVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download VM config file [%s] for vmfs path mappings",
                            target.file.c_str());
            return false;
        }
        const std::string local = ZxRestore::JoinPath(localFolder, target.file);
        CWqString biosUuid, instanceUuid;
        // One pass fills the disk list, the two identity texts and several target fields. A copy
        // that cannot be parsed is deleted, while one that parses stays in the local folder.
        if (!ParseCurrentVMXFile(local.c_str(), ctx.m_vecDisks, biosUuid, instanceUuid, target.locationUuid,
                                 target.swapName, target.stubLine, target.hostLog)) {
            FXFile::RemoveFile(local);
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM config file [%s] for vmfs path mappings",
                            target.file.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigDownload));
            return false;
        }
        ctx.m_strNewBiosUuid = biosUuid.str();
        ctx.m_strNewInstanceUuid = instanceUuid.str();
        // Starts afresh on each attempt. The loop does not stop at the first empty path, so the
        // log names each disk concerned.
        bool empty = false;
        for (const auto& entry : ctx.m_vecDisks)
            if (entry.eDiskType == kSlotDisk && entry.strNewFilePath.empty()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Empty VMFS path for [%s] at [%s:%d:%d]", entry.strFileName.c_str(),
                                entry.strBusType.c_str(), entry.nBusNumber, entry.nUnitNumber);
                empty = true;
            }
        if (!empty) break;
        if (attempt < kVmfsPathAttempts) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Detected Empty VMFS paths retrying...");
            ZxEnv::SleepMs(kVmfsPathPauseMs);
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Found Empty VMFS paths. Check if any other operation like backup is being performed on "
                            "VM [%s]",
                            ctx.m_strVMName.c_str());
        }
    }
    // Also reached when paths are still empty after the fifth attempt, so true does not promise
    // that each disk has a path.
    return true;
}

void CVMWareInfo::_ReadBackedUpVMXIdentity(const RestoreCtx& ctx, const std::string& path, const std::string& fileName,
                                           CWqString& hwVersion, std::map<std::string, std::string>& devices) {
    CWqString displayName, biosUuid, instanceUuid;
    // If the file cannot be parsed, the old name and identity texts in the context stay as they
    // were, and the method carries on without reporting it to the caller.
    if (ParseOriginalVMXFile(path.c_str(), displayName, biosUuid, instanceUuid, hwVersion, devices)) {
        ctx.m_strOldVMName = displayName.str();
        ctx.m_strOldBiosUuid = biosUuid.str();
        ctx.m_strOldInstanceUuid = instanceUuid.str();
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Old VM [%s] Guid = [%s]", ctx.m_strOldVMName.c_str(),
                    ctx.m_strOldVMGuid.c_str());
    m_evDebug.Debug(__PRETTY_FUNCTION__, "New VM [%s] Guid = [%s]", ctx.m_strVMName.c_str(),
                    ctx.m_strNewVMGuid.c_str());
    // The file name wins over the display name: with display name "Database" and file "db.vmx",
    // the old name becomes "db". This also supplies a name when parsing failed.
    const std::string stem = fileName.substr(0, fileName.rfind('.'));
    if (stem != ctx.m_strOldVMName) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Overriding Old VM Name [%s] with VMX File Name [%s]",
                        ctx.m_strOldVMName.c_str(), stem.c_str());
        ctx.m_strOldVMName = stem;
    }
}
