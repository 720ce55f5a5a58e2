// Whether a mount of the job's array snapshot reads the snapshot LUNs or
// exports on the proxy itself, without an ESX host in the path. That works
// only with the disk layout the snapshot backup recorded and without
// anything the direct reader cannot follow; each refusal logs why, since
// the slower mount on the ESX host is otherwise hard to explain.
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "snap/SnapCtxRoles.h"
#include "snap/VMSnapUtils.h"
#include "vmware/LiveMountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {
// The key's default: a proxy that is itself a virtual machine reads through
// hot-add rather than proxy-less.
const unsigned int kProxylessDefault = 10;
// Mount preferences of the agent.
const unsigned int kProxylessForced = 1;
const unsigned int kESXMountForced = 3;
// The array engine whose NFS snapshots a backup copy reads proxy-less.
const unsigned int kNasProxylessEngine = 3;
// Third part of the first software version whose snapshots carry what a
// proxy-less NFS read needs, divided by ten.
const int kNasServicePackLimit = 14;

// A live browse, or a restore served from a live browse of the snapshot.
bool IsLiveBrowseOfSnapshot(const MountCtx& ctx) {
    return SnapRoles::LiveBrowse(ctx) || (SnapRoles::LiveBrowseRestore(ctx) && SnapRoles::SnapshotRestore(ctx));
}

// The transport the job forces; none given counts as none.
EVcbTransportMode RequestedMode(const MountCtx& ctx) {
    return static_cast<EVcbTransportMode>(ctx.m_nTransportMode < 0 ? 0 : ctx.m_nTransportMode);
}

// Independent disks and raw device mappings are read only through a host.
bool RefuseDisksOfHostOnly(bool independent, bool rdm, const EvDebug& log) {
    if (independent) {
        log.Debug(__PRETTY_FUNCTION__, "Found independent disk in the job. Will use traditional mount method");
        return true;
    }
    if (rdm) {
        log.Debug(__PRETTY_FUNCTION__, "Traditional mount method will be used because backup job contains RDMs");
        return true;
    }
    return false;
}
}  // namespace

bool CVMWareInfo::IsModeValidForProxylessMount(EVcbTransportMode mode) {
    return static_cast<int>(mode) == 0 || mode == VCB_TRANSPORT_SAN || mode == VCB_TRANSPORT_NAS;
}

bool CVMWareInfo::IsEsxProxyLessEnabled(const MountCtx& ctx) {
    const unsigned int enabled =
        ZXPlatformInfo().getNumber("VirtualServer", "nEnableESXProxyLessBackup", kProxylessDefault);
    if (enabled == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Hardware snap will get mounted to ESX server");
        return false;
    }
    if (!GetLocalVMGuid().empty() && enabled == kProxylessDefault) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disabling the Proxyless mount for HotAdd Mode");
        return false;
    }
    const bool liveBrowse = IsLiveBrowseOfSnapshot(ctx);
    if (liveBrowse && !ctx.m_bESXProxyLessBackup) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "**** Perform traditional mount since Live browse has disabled proxyless for this mount ****");
        return false;
    }
    // The checks below (the metadata document's name among them) see the
    // mount as proxy-less; the caller stores the final answer.
    ctx.m_bESXProxyLessBackup = true;
    if (!IsEsxProxyLessEnabled_Common(ctx)) return false;
    if (liveBrowse) return IsEsxProxyLessEnabled_ForLiveBrowse(ctx);
    if (CVMSnapUtil::IsBackupCopyJob(ctx)) return IsEsxProxyLessEnabled_ForBackupCopy(ctx);
    if (ctx.m_bLiveRecovery) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Restore will use traditional mount method since this is live vm recovery.");
        return false;
    }
    if (LiveMountRoles::DRMount(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disabling proxyless mount as this is [LIVE MOUNT PRIMARY] operation.");
        return false;
    }
    if (SnapRoles::SnapshotSource(ctx) && SnapRoles::SnapshotRestore(ctx) && !SnapRoles::LiveBrowseRestore(ctx) &&
        !SnapRoles::AppAware(ctx))
        return IsEsxProxyLessEnabled_ForRestore(ctx);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Snap mount will occur on the ESX host");
    return false;
}

bool CVMWareInfo::IsEsxProxyLessEnabled_Common(const MountCtx& ctx) {
    if (IsVMBasedSnapEngine(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM centric engine found.");
        return false;
    }
    if (!SnapRoles::DiskBlockInfoCollected(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk Block Information is not collected during quillmark. Hardware "
                                             "snap will get mounted to ESX server");
        return false;
    }
    if (SnapRoles::CrashConsistent(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Crash consistent backup was performed. Hardware snap will get mounted to ESX server");
        return false;
    }
    if (AreNFSDatastoresPresent() && AreVMFSDatastoresPresent()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Both NFS and VMFS datastores are present in the job. Traditional mount will be used");
        return false;
    }
    if (AreNFS4DatastoresPresent()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "NFS41 datastores found.Traditional mount will be used");
        return false;
    }
    if (!CVMSnapUtil::IsBackupCopyJob(ctx) && RefuseDisksOfHostOnly(IsIndependentDiskPresent(), AreRDMsPresent(),
                                                                     m_evDebug))
        return false;
    return true;
}

bool CVMWareInfo::IsEsxProxyLessEnabled_ForLiveBrowse(const MountCtx& ctx) {
    if (AreNFSDatastoresPresent()) {
        if (AllowNasProxylessLiveBrowse(ctx)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "  ***This is VMWARE SNAP PROXYLESS LIVE BROWSE operation with NAS mode***  ");
            return true;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Traditional mount method will be used for NFS live browse");
        return false;
    }
    // The probe records why a datastore is missing; the browse then goes
    // proxy-less, which is no failure, so the error it set must not stay.
    const SLastVMError before = GetLastVMErrorPair();
    if (IsSnapAlreadyMountedOnEsx(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "  ***Snap already mounted on ESX. Using classic way for Live browse***  ");
        return false;
    }
    SetLastVMErrorPair(before);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "  ***This is VMWARE SNAP PROXYLESS LIVE BROWSE operation***  ");
    return true;
}

bool CVMWareInfo::AllowNasProxylessLiveBrowse(const MountCtx& ctx) {
    if (ZXPlatformInfo().getNumber("VirtualServer", "bAllowNasProxylessLiveBrowse", 0u) == 0) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Registry key to allow proxyless live browse for NFS datastores is set");
    return IsNasModeSupportedForServicePack(ctx);
}

bool CVMWareInfo::IsEsxProxyLessEnabled_ForBackupCopy(const MountCtx& ctx) {
    const unsigned int preference = ctx.m_nProxylessMountMode;
    if (preference == kESXMountForced) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mount to the ESX host has been forced");
        return false;
    }
    const EVcbTransportMode mode = RequestedMode(ctx);
    if (!IsModeValidForProxylessMount(mode)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Traditional mount method will be used since transport mode [%s] is forced from the content "
                        "group",
                        VMwareUtils::GetTransportModeString(mode).c_str());
        return false;
    }
    const std::vector<unsigned long>& ids = ctx.m_vecArchiveFileIDs;
    if (SnapRoles::IndexingV2(ctx) && ids.size() == 1 && !IsDiskBlockInfoCollectedInSnapBackup(ctx, ids.front())) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM disk block info not collected during snap backup. Disabling "
                                             "proxyless mount for IndexingV2 Backup Copy job with only 1 VM");
        return false;
    }
    if (VMwareUtils::IsDiskBlockInfoAbsentForAllVMs(m_vecSnapDatastores, ids)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Disk Block Information is absent for all VMs in the job. Disabling proxyless mount");
        return false;
    }
    const bool skipESXChecks = preference == kProxylessForced;
    if (!skipESXChecks && RefuseDisksOfHostOnly(IsIndependentDiskPresent(), AreRDMsPresent(), m_evDebug))
        return false;
    if (AreNFSDatastoresPresent() && !(IsNasModeSupportedForServicePack(ctx) && mode == VCB_TRANSPORT_NAS &&
                                       SnapRoles::SnapEngineId(ctx) == kNasProxylessEngine)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Traditional mount method will be used because NFS datastores are present and snap job was "
                        "run on older service pack OR transport mode is not NAS");
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Hardware snap will get mounted to local kelq proxy. ESX Checks Skipped: [%d]",
                    skipESXChecks ? 1 : 0);
    return true;
}

bool CVMWareInfo::IsEsxProxyLessEnabled_ForRestore(const MountCtx& ctx) {
    if (AreNFSDatastoresPresent() && !(IsNasModeSupportedForServicePack(ctx) && RequestedMode(ctx) == VCB_TRANSPORT_NAS)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Traditional mount method will be used for NFS restore since snap backup "
                                             "was run in older SP OR transport mode is not NAS");
        return false;
    }
    const std::vector<unsigned long>& ids = ctx.m_vecArchiveFileIDs;
    if (SnapRoles::IndexingV2(ctx) && ids.size() == 1 && !IsDiskBlockInfoCollectedInSnapBackup(ctx, ids.front())) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "VM disk block info not collected during snap backup. Disabling proxyless mount");
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "  ***This is ESX proxyless %s from snap operation***  ",
                    ctx.m_bReplication ? "veltrace" : "restore");
    return true;
}

bool CVMWareInfo::IsDiskBlockInfoCollectedInSnapBackup(const MountCtx& ctx, UINT64 archiveFileId) {
    const VMInfoStructs::SVMInfo* found = nullptr;
    for (const auto& ds : m_vecSnapDatastores) {
        for (const auto& vm : ds.vecVMs) {
            if (static_cast<UINT64>(vm.nArchiveFileId) != archiveFileId) continue;
            found = &vm;
            break;
        }
        if (found) break;
    }
    if (!found) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] [%s] not found.", ctx.m_strVMName.c_str(),
                        ctx.m_strVMGuid.c_str());
        return false;
    }
    size_t withInfo = 0;
    for (const auto& disk : found->vecDisks) {
        if (disk.bLayoutInfoCollected) {
            ++withInfo;
            continue;
        }
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk Block info not collected during snap backup for disk [%s] for VM [%s] [%s]",
                        disk.strFileName.c_str(), found->strVMName.c_str(), found->strVMGuid.c_str());
    }
    // Without an ESX host to fall back on, the disks that have it are read
    // proxy-less and the others are left out.
    if (!IsEsxServerSetForMount(ctx) && withInfo > 0) return true;
    return withInfo == found->vecDisks.size();
}

bool CVMWareInfo::IsNasModeSupportedForServicePack(const MountCtx& ctx) {
    const std::string& version = SnapRoles::ServicePackVersion(ctx);
    if (version.empty()) return false;
    std::vector<std::string> parts(1);
    for (char c : version) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    if (parts.size() != 4) return false;
    try {
        return std::stoi(parts[2]) / 10 > kNasServicePackLimit;
    } catch (const std::exception& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid Service Pack Version: [%s] Exception: [%s]", version.c_str(),
                        e.what());
        return false;
    }
}
