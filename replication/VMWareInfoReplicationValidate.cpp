// The standby after a replication run: its disks follow the sizes of the
// backup's, and a test boot tells whether the copy comes up.
#include <map>
#include <string>

#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "replication/ReplicaDiskMatch.h"
#include "replication/VMWareTestBootVM.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SVMInfo;

namespace {
const UINT64 kReplicaRefreshMask = 0x2000005B;
const unsigned int kValidationBooted = 1;
const unsigned int kValidationFailed = 2;
const unsigned int kValidationSkipped = 5;
const unsigned int kValidationRolledBack = 7;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

bool CVMWareInfo::HandleReplicatedVMDKsSizeChange(const RestoreCtx& ctx) {
    SVMInfo& dr = ctx.m_newVMInfo;
    // The size each grown standby disk needs, by the disk's UUID, which
    // stays when its snapshots go.
    std::map<std::string, UINT64> grown;
    for (const auto& entry : ctx.m_vecDisks) {
        if (entry.nBackingKind != 1) continue;
        for (auto& disk : dr.vecDisks) {
            if (!ZxReplication::NamesReplicaDisk(entry, disk) || disk.llMaxSize == entry.llMaxSize) continue;
            // A server refuses to shrink a disk: asking would fail every
            // later run, so the standby keeps its larger disk.
            if (entry.llMaxSize < disk.llMaxSize) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] shrank from [%lld] to [%lld]; it keeps its size",
                                disk.strFileName.c_str(), static_cast<long long>(disk.llMaxSize),
                                static_cast<long long>(entry.llMaxSize));
                continue;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Extend disk[%s] size from [%lld] to [%lld]", disk.strFileName.c_str(),
                            static_cast<long long>(disk.llMaxSize), static_cast<long long>(entry.llMaxSize));
            disk.llMaxSize = entry.llMaxSize;
            grown[disk.strDiskGuid] = entry.llMaxSize;
        }
    }
    if (grown.empty()) return true;
    // A server extends no disk that snapshots hold: the recovery points go,
    // their data kept in the disks, so that the standby can follow the
    // source at all. The agent is told.
    if (!dr.vecSnapshots.empty()) {
        std::map<std::string, std::string> fileOf;  // disk UUID to its file before
        for (const auto& disk : dr.vecDisks) fileOf[disk.strDiskGuid] = disk.strFileName;
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Recovery points of VM [%s] are removed: a disk grew and snapshots hold its disks",
                        ctx.m_strVMName.c_str());
        if (!_RemoveRecoveryPoints(ctx)) return false;
        if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kReplicaRefreshMask, 0, dr)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
            return false;
        }
        AddRestoreFailure(ctx, ctx.m_strVMName,
                          "Recovery points removed: a disk grew at the source and cannot be extended below snapshots",
                          false);
        // The file list names the disks by the files the snapshots left.
        for (auto& disk : dr.vecDisks) {
            const auto before = fileOf.find(disk.strDiskGuid);
            if (before != fileOf.end())
                for (auto& entry : ctx.m_vecDisks)
                    if (entry.nBackingKind == 1 && FXString::CompareNoCase(entry.strFileName, before->second) == 0) {
                        entry.strFileName = disk.strFileName;
                        entry.strParentPath = disk.strParentPath;
                    }
            const auto size = grown.find(disk.strDiskGuid);
            if (size != grown.end()) disk.llMaxSize = size->second;
        }
    }
    dr.llNumDisks = dr.vecDisks.size();
    if (!m_pBridge->ReconfigureVM(dr)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ReconfigureVM Failed for VM[%s]", dr.strVMName.c_str());
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}

bool CVMWareInfo::ValidateDestinationVM(const RestoreCtx& ctx, const std::string& toolsStatus) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "ToolsStatus [%s] of VM [%s]", toolsStatus.c_str(), ctx.m_strVMName.c_str());
    if (toolsStatus == "Not installed") {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "VMWare Tools are not installed on source VM. Skip validating destination VM [%s]",
                        ctx.m_strVMName.c_str());
        ctx.m_nDestCheckStatus = kValidationSkipped;
        return true;
    }
    bool booted = false, cancelled = false;
    std::string error;
    {
        // The test boot ends here: the copy is off, back on its temporary
        // snapshot and that snapshot gone before anything else is asked of
        // it (an integrity snapshot asked for meanwhile would count the
        // temporary one and not be taken).
        VMWareTestBootVM boot(ctx.m_strNewVMGuid, ctx.m_strVMName, m_pBridge);
        boot.SetCancelCheck([this] { return IsJobCancelled(); });
        booted = boot.ValidateVM();
        cancelled = boot.WasCancelled();
        error = boot.GetLastErrorString();
    }
    if (booted) {
        ctx.m_nDestCheckStatus = kValidationBooted;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Destination VM [%s] validation is successful", ctx.m_strVMName.c_str());
        return true;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed validating destination VM [%s]", ctx.m_strVMName.c_str());
    ctx.m_nDestCheckStatus = kValidationFailed;
    SetLastVMError(Code(cancelled ? ErrorCodes::kJobCancelled : ErrorCodes::kReplicaValidation), error);
    if (ctx.m_bReplicateToSnapshot && !ctx.m_strExistingSnapshot.empty()) {
        const SLastVMError failure = GetLastVMErrorPair();
        if (HandleVMSnapshotCleanupOnFailure(ctx)) SetLastVMErrorPair(failure);
        ctx.m_nDestCheckStatus = kValidationRolledBack;
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Creating Replication Snapshot of VM [%s] Guid [%s] for integrity purposes",
                    ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
    _CreateReplicaIntegritySnapshot(ctx);
    return false;
}
