// The per-VM step of an array snapshot backup: a per-VM engine snaps the
// machine here; otherwise an IndexingV2 job derives the machine's own
// document from the job's, and the step reports what the snapshot phase did
// to the machine.
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/VMWareInfo.h"

namespace {
// The job's document could not give the machine its own.
const VMInfoStructs::EVMInfoError kDocumentError = static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kSnapMetadata);
}  // namespace

// Returns 1 for success and 0 for failure. The context is const, yet the SnapRoles accessors hand
// out writeable references, so flags changed here stay changed for whoever uses the same context
// afterwards.
int CVMWareInfo::MountVM_SNAP_BACKUP(const MountCtx& ctx) {
    // The setting can only switch the flag on; with 0 the value already in the context stands.
    if (ZXPlatformInfo().getNumber("VirtualServer", "nEnableSnapCrashConsistent", 0u) != 0)
        SnapRoles::CrashConsistent(ctx) = true;
    const int engine = static_cast<int>(SnapRoles::SnapEngineId(ctx));
    // This has to precede the per-VM branch, because MountVM_VMCentric receives the same context
    // and would otherwise still see the flag set. VVol engines keep it.
    if (SnapRoles::CollectMetadata(ctx) && IsVMCentricSnapEngine(engine) && !isVVolSnap(engine)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disabling metadata collection for VMCentirc engine");
        SnapRoles::CollectMetadata(ctx) = false;
    }
    // A per-VM engine is finished here: neither the documents nor the snapshot error code further
    // down are looked at for it.
    if (SnapRoles::PerVMSnapshot(ctx)) {
        if (MountVM_VMCentric(ctx)) return 1;
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create the snapshot for the VM:[%s]", ctx.m_strVMName.c_str());
        return 0;
    }
    if (SnapRoles::SnapshotBackup(ctx) && SnapRoles::IndexingV2(ctx)) {
        const std::string parentName = "backup_" + std::to_string(ctx.m_nSnapshotJobID) + ".xml";
        // The folder is copied into a local string because Append changes its first argument in
        // place. With snapshot job id 812 the path ends in backup_812.xml.
        std::string parent = SnapRoles::JobResultsFolder(ctx);
        FXPath::Append(parent, parentName);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Parent snap backup XML file path:[%s]", parent.c_str());
        if (!FXFile::DoesFileExist(parent)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Parent snap backup XML [%s] not found", parent.c_str());
            SetLastVMError(kDocumentError);
            return 0;
        }
        // Held to the end of this block, so that changing the job's document and deriving two
        // others from it form one step for threads sharing this object.
        ZxCriticalSectionLock hold(&m_metadataLock);
        // The job's document is updated first because both documents below are made from it;
        // derived earlier, they would lack what this call adds.
        if (!m_pSnapUtil->UpdateXMLFileWithVMAFileId(ctx, parent)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to update snap backup XML [%s] with vmAfileId", parent.c_str());
            SetLastVMError(kDocumentError);
            return 0;
        }
        std::string staging;
        if (!PrepareVMSnapStagingPath(ctx, staging)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to prepare vm staging path");
            return 0;
        }
        // Two documents go into the staging folder. With VM-level job id 907 and snapshot job id
        // 812, the machine's own is backup_907.xml and the V2 parent is backup_812.xml, which has
        // the same file name as the job's document but comes from a separate path variable, so
        // parent still names the source.
        std::string vmDocument = staging;
        FXPath::Append(vmDocument, "backup_" + std::to_string(SnapRoles::VMLevelJobId(ctx)) + ".xml");
        std::string v2Parent = staging;
        FXPath::Append(v2Parent, parentName);
        if (!m_pSnapUtil->CreateVMBackupXML(ctx, parent, vmDocument)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create VM specific snap backup XML [%s]",
                            vmDocument.c_str());
            SetLastVMError(kDocumentError);
            return 0;
        }
        if (!CreateParentBackupXML_V2(ctx, parent, v2Parent)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create V2 parent snap backup XML [%s]", v2Parent.c_str());
            SetLastVMError(kDocumentError);
            return 0;
        }
    }
    const std::string& name = ctx.m_strCentricVMName.empty() ? ctx.m_strVMName : ctx.m_strCentricVMName;
    const VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    const int code = static_cast<int>(vm.nSnapErrorCode);
    // A failed quiesce still counts as a snapshot, so it shares the success path with code 0.
    // Disks without layout information are recorded as failures one by one, but the machine as a
    // whole still returns 1.
    if (code == 0 || code == ErrorCodes::kQuiesceFailed) {
        for (const VMInfoStructs::SDisk& disk : vm.fileLayout.vecDisks)
            if (!disk.bLayoutInfoCollected)
                AddMountFailure(ctx, disk.strFileName, "Failed to collect disk block information", false);
        return 1;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "VM: [%s] with GUID: [%s] failed with error code: [%d]", name.c_str(),
                    ctx.m_strVMGuid.c_str(), code);
    const auto error = static_cast<VMInfoStructs::EVMInfoError>(code);
    // The snapshot phase's own text is handed on when there is one; otherwise the error is set by
    // its code alone.
    if (vm.strSnapErrorText.empty())
        SetLastVMError(error);
    else
        SetLastVMError(error, vm.strSnapErrorText);
    return 0;
}
