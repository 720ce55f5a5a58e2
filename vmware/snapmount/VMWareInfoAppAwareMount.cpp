// Application-aware mount: the disks of a machine, as an array snapshot
// backup kept them, become block devices of the proxy. The snapshot is
// mounted on the proxy's host, the machine registered from it gets a
// recovery snapshot and is reverted to the backup's own snapshot, its disks
// are hot-added to the proxy and the new device nodes go into a list file.
// Nothing is rolled back on failure: the restore's unmount and
// AppAwareUnMount remove what was made.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "common/ZxCriticalSection.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/DiskMapper.h"
#include "vmware/VMWareInfo.h"
#include "vmware/snapmount/AppAwareSnapshots.h"

namespace {
// Compared exactly by IsSnapshotExists, so a repeated mount finds the snapshot it made earlier
// instead of adding another.
const char kRecoverySnapshot[] = "APPAWARE RECOVERY VMSNAPSHOT";
const char kMountProxyMessage[] =
    "App aware mount can happen only on the current vCenter VM. Please choose proper proxy VM.";
const char kUnmountProxyMessage[] =
    "App aware Snap Mount\\Unmount can happen only on the current vCenter VM, Skipping KELQ snap unmount.";
// The leading comma belongs to the key, so the pair is found only when another one stands before
// it.
const char kEsxNameKey[] = ",esxname:";
// The machine record with its snapshot list.
const UINT64 kSnapshotListMask = 8;
// Snapshot action flag of an application-aware unmount.
const unsigned int kAppAwareUnmountFlag = 0x8000000;
// Mount statuses of a mounted snapshot volume.
const int kFirstMountedStatus = 40, kLastMountedStatus = 78;

inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Roles of the mount context's members in these operations.
std::string& AgentMessage(MountCtx& ctx) { return ctx.m_strSnapClientError; }
// Returns a reference, so assigning to it changes the host that the later mount steps find in the
// context.
std::string& MountEsxServer(MountCtx& ctx) { return ctx.m_hostCredentials.strUrl; }
const std::string& RegisteredVMGuid(const MountCtx& ctx) { return ctx.m_strCentricVMGuid; }

// Gives the snap-mount path's "esxname" pair the new host; nothing else of
// the text changes (another pair may hold the old name too).
bool ReplaceEsxName(std::string& path, const std::string& oldHost, const std::string& newHost) {
    // With the old host "esx1" and the new one "esx2", "{a:1,esxname:esx1,b:2}" becomes
    // "{a:1,esxname:esx2,b:2}". Only the first "esxname" pair is looked at, and the result is
    // false with the text untouched when the pair is missing or names some other host.
    const size_t key = path.find(kEsxNameKey);
    if (key == std::string::npos) return false;
    const size_t begin = key + sizeof(kEsxNameKey) - 1;
    size_t end = path.find_first_of(",}", begin);
    if (end == std::string::npos) end = path.size();
    // The whole value is compared, so an old host "esx1" does not match a path that names "esx10".
    if (path.compare(begin, end - begin, oldHost) != 0) return false;
    path.replace(begin, end - begin, newHost);
    return true;
}
}  // namespace

namespace AppAwareSnapshots {
const char* const c_szBackupSnapshotName = "__QY_BACKUP__";

bool IsBackupSnapshotOfJob(const VMInfoStructs::SSnapshot& snapshot, const std::string& jobId) {
    // An empty id has to be refused first, because find() reports an empty text at position 0 of
    // any description.
    if (snapshot.strName != c_szBackupSnapshotName || jobId.empty()) return false;
    const std::string& text = snapshot.strDescription;
    // A rejected hit does not end the search. For job 12 and the text "123, 12" the hit at 0 fails
    // on the digit 3 after it, and the one at 5 is accepted.
    for (size_t at = text.find(jobId); at != std::string::npos; at = text.find(jobId, at + 1)) {
        const size_t end = at + jobId.size();
        // The cast matters for bytes above 127: isdigit is undefined for negative values other
        // than EOF.
        const bool digitBefore = at > 0 && isdigit(static_cast<unsigned char>(text[at - 1]));
        const bool digitAfter = end < text.size() && isdigit(static_cast<unsigned char>(text[end]));
        if (!digitBefore && !digitAfter) return true;
    }
    return false;
}

// The result points into the caller's tree, so it stays valid only as long as that tree is neither
// changed nor destroyed.
const VMInfoStructs::SSnapshot* FindInTree(const std::vector<VMInfoStructs::SSnapshot>& tree,
                                           const std::function<bool(const VMInfoStructs::SSnapshot&)>& accept) {
    for (const VMInfoStructs::SSnapshot& snap : tree) {
        // A node is tested before its children, so of two matching snapshots on one branch the
        // upper, older one is returned.
        if (accept(snap)) return &snap;
        if (const VMInfoStructs::SSnapshot* below = FindInTree(snap.vecChildren, accept)) return below;
    }
    return nullptr;
}
}  // namespace AppAwareSnapshots

// The job id makes the name distinct per snapshot job: job 57 gives "57_NewDevList.zxf" in the
// temporary directory.
std::string CVMWareInfo::AppAwareDeviceListPath(UINT64 snapshotJobId) {
    return ZXPI_Base().getVandorTempDirectory() + "/" + std::to_string(snapshotJobId) + "_NewDevList.zxf";
}

// Makes sure this process runs on a virtual machine the bridge can find, and fills in that
// machine's record. On failure the caller's message goes both into the context and into the last
// error, so mount and unmount can share the check and still report in their own words.
bool CVMWareInfo::_ReadAppAwareProxy(MountCtx& ctx, const char* message, VMInfoStructs::SVMInfo& proxy) {
    std::string guid = GetLocalVMGuid();
    if (guid.empty()) {
        VMInfoStructs::SVMInfo local;
        if (CVMInfo::GetLocalVMInfo(local, 0, 0) != 0 || local.strBiosUuid.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get local VM Info.");
            AgentMessage(ctx) = message;
            SetLastVMError(Code(ErrorCodes::kVMNotFound), message);
            return false;
        }
        // The lookup above runs without the lock, so another thread may have stored a GUID
        // meanwhile. The second test keeps the stored value, and the copy is taken while the lock
        // is still held.
        ZxCriticalSectionLock lock(&c_localVMGuidCS);
        if (c_localVMGuid.empty()) c_localVMGuid = local.strBiosUuid;
        guid = c_localVMGuid;
    }
    if (!m_pBridge || !GetVMInfoForVM(std::string(), guid, std::string(), 0, 0, proxy)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "This KELQproxy is not running on a VMware Virtual machine.");
        AgentMessage(ctx) = message;
        SetLastVMError(Code(ErrorCodes::kVMNotFound), message);
        return false;
    }
    return true;
}

// Returns 1 when the disks are attached to the proxy and 0 on failure. The order matters: the
// proxy's host must be known before the snapshot is mounted, the machine registered before its
// snapshots can be read, and the revert done before its disks are attached.
int CVMWareInfo::AppAwareMount(MountCtx& ctx) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Waiting for AppAware Mount VM lock.");
    // Held until the function returns, so mounts within this process run one at a time, from the
    // host check to the writing of the device list.
    ZxCriticalSectionLock hold(&g_AppAwareAttachDiskLock);
    // The id is kept as text because the search for the backup's snapshot further down compares it
    // with snapshot descriptions.
    m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
    m_strMetadataFolder = ctx.m_strMetadataFolder;

    VMInfoStructs::SVMInfo proxy;
    if (!_ReadAppAwareProxy(ctx, kMountProxyMessage, proxy)) return 0;
    const std::string proxyGuid = GetLocalVMGuid();
    VMInfoStructs::SHostInfo host;
    if (!GetHostInfoForHost(proxy.strHostName, 0, 0, host)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get local host info");
        AgentMessage(ctx) = kMountProxyMessage;
        _VCB4EnsureError(ErrorCodes::kHostNotFound);
        return 0;
    }
    std::string& esx = MountEsxServer(ctx);
    // Hot-add needs the proxy's own host to reach the datastore that holds the disks, so a
    // different host in the context is replaced before MountSnap uses the context.
    if (host.strHostName != esx) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "App aware mount can happen only on the current proxy machine's host. Changing the ESX "
                        "server for mount from %s to %s",
                        esx.c_str(), host.strHostName.c_str());
        // The path is edited in place, so the old text is copied for the log. Both texts are
        // masked before they are logged.
        const std::string before = ctx.m_strSnapMountPath;
        if (ReplaceEsxName(ctx.m_strSnapMountPath, esx, host.strHostName))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Changing the snap mount path from %s to %s",
                            MaskedSnapMountPath(before).c_str(), MaskedSnapMountPath(ctx.m_strSnapMountPath).c_str());
        // Assigned last, since ReplaceEsxName needs the old host to recognise the pair it may
        // change.
        esx = host.strHostName;
    }

    m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounting the snap for Snap Job ID:[%lld]",
                    static_cast<long long>(ctx.m_nSnapshotJobID));
    if (!MountSnap(static_cast<const MountCtx&>(ctx))) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "MountSnap failed.");
        _VCB4EnsureError(ErrorCodes::kSnapMountFailed);
        return 0;
    }
    if (!_MountVM_SNAP(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "_MountVM_SNAP Failed");
        _VCB4EnsureError(ErrorCodes::kRegisterVM);
        return 0;
    }
    // Read only after _MountVM_SNAP has succeeded, as this is the GUID of the machine registered
    // from the snapshot and not of the one that was backed up.
    const std::string vmGuid = RegisteredVMGuid(ctx);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounted VM[%s] from the snap", vmGuid.c_str());

    // A repeated mount ends here with success: no snapshot is made, nothing is reverted and the
    // device list is not written again. When the check itself fails, the disks count as not
    // attached and the mount goes on.
    bool attached = false;
    if (AreDisksFromVMAttachedToVM(vmGuid, proxyGuid, attached) && attached) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disks are already attached from [%s] VM to [%s] VM", vmGuid.c_str(),
                        proxyGuid.c_str());
        return 1;
    }
    // The mask asks for the snapshot list, which both searches below depend on. The list is read
    // before the recovery snapshot is made and so does not show a new one, which does no harm as
    // only the backup's snapshot is looked up afterwards.
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(std::string(), vmGuid, std::string(), kSnapshotListMask, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM details for mounted VM[%s]", vmGuid.c_str());
        _VCB4EnsureError(ErrorCodes::kVMNotFound);
        return 0;
    }
    // Has to start as false, because IsSnapshotExists only ever sets it to true and its return
    // value says nothing about the match.
    bool present = false;
    IsSnapshotExists(vm.vecSnapshots, kRecoverySnapshot, present);
    if (present) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "AppAware Recovery VM Snapshot is already present on VM [%s]",
                        vmGuid.c_str());
    } else {
        // Made before the revert, so the state in which the machine was registered can still be
        // reached afterwards. Unlike a failed revert, a failure here ends the mount.
        std::string snapshotId;
        if (!m_pBridge->CreateSnapshotWithName(std::string(), vmGuid, kRecoverySnapshot, std::string(), false, false,
                                               snapshotId)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create AppAware Recovery VM Snapshot of VM [%s]",
                            vmGuid.c_str());
            SetLastVMError(Code(ErrorCodes::kCreateSnapshot), m_pBridge->GetLastErrorString());
            return 0;
        }
    }
    // Points into vm.vecSnapshots, so vm must not be read again while it is in use. Null means
    // that no snapshot carries this job's id; the revert is then left out and the disks are
    // attached in their current state.
    const VMInfoStructs::SSnapshot* backup =
        AppAwareSnapshots::FindInTree(vm.vecSnapshots, [this](const VMInfoStructs::SSnapshot& snap) {
            return AppAwareSnapshots::IsBackupSnapshotOfJob(snap, m_strSnapshotJobID);
        });
    if (backup) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Reverting VM[%s] to Snapshot[%s][%s]", vm.strVMName.c_str(),
                        backup->strName.c_str(), backup->strMoref.c_str());
        // Any result but 1 is logged and the mount continues with the disks as they are.
        if (m_pBridge->RevertToSnapshot(vm.strVMName, vm.strVMGuid, backup->strMoref) != 1)
            m_evDebug.Error(__PRETTY_FUNCTION__, "Non Fatal Error: Failed to revert VM[%s] to Snapshot[%s][%s]",
                            vm.strVMName.c_str(), backup->strName.c_str(), backup->strMoref.c_str());
    }

    if (!m_pDiskMapper || !m_pDiskMapper->Init()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk Mapper initialization failed");
        SetLastVMError(Code(ErrorCodes::kOpenDisks));
        return 0;
    }
    // Has to come before AttachDisksToVM, just as PostAttachDisk has to come after it: the pair
    // brackets the attach so that the devices it added can be told from those the proxy already
    // had.
    if (!m_pDiskMapper->PreAttachDisk()) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Errors from DiskMapper::PreAttachDisk on [%s] VM before attaching source VMDKs",
                        proxyGuid.c_str());
        SetLastVMError(Code(ErrorCodes::kOpenDisks));
        return 0;
    }
    std::list<std::string> paths;
    if (!AttachDisksToVM(vmGuid, proxyGuid, paths)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to attach disks from  [%s] VM to [%s] VM", vmGuid.c_str(),
                        proxyGuid.c_str());
        // Other processes of the proxy wait for the mapper to attach disks.
        m_pDiskMapper->Unlock();
        return 0;
    }
    // The disks stay attached when this step fails; the result only tells the caller that there is
    // no usable device list.
    if (!GetDevListForAppCloneFromAppAware(ctx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Errors finding new devices in [%s] VM post attach disks from [%s] VM",
                        proxyGuid.c_str(), vmGuid.c_str());
        return 0;
    }
    return 1;
}

// Completes the bracket opened by PreAttachDisk and writes the new device nodes to the job's list
// file. It must run after the attach, with the same disk mapper. Returns 1 only when the file has
// been written.
int CVMWareInfo::GetDevListForAppCloneFromAppAware(MountCtx& ctx) {
    std::list<std::string> devices;
    std::list<long long> sizes;
    if (!m_pDiskMapper || !m_pDiskMapper->PostAttachDisk(std::string(), devices, sizes, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "DiskMapper::PostAttachDisk() failed, cannot find new devices in VM");
        _VCB4EnsureError(ErrorCodes::kOpenDisks);
        return 0;
    }
    // An attach that shows no new device counts as a failure, and no list is written, so a reader
    // is not handed an empty one.
    if (devices.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "no new devices detected after VMDK attach.");
        _VCB4EnsureError(ErrorCodes::kOpenDisks);
        return 0;
    }
    std::string content;
    // One device per line, the last one ended by a newline too: /dev/sdb and /dev/sdc give two
    // complete lines.
    for (const std::string& device : devices) content += device + "\n";
    const std::string path = AppAwareDeviceListPath(ctx.m_nSnapshotJobID);
    // The temporary folder is shared: a link planted under the list's name
    // is taken away rather than written through.
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. A missing path or a regular file
    // goes straight on to the write; anything else must be removed first, and if it can't be, as
    // with a directory, the function fails.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && unlink(path.c_str()) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Opening file <%s> to write failed:error:%s", path.c_str(),
                        strerror(errno));
        SetLastVMError(Code(ErrorCodes::kWriteFailed));
        return 0;
    }
    if (!WriteWholeFile(path, content)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Write to file <%s> failed: %s", path.c_str(), strerror(errno));
        SetLastVMError(Code(ErrorCodes::kWriteFailed));
        return 0;
    }
    return 1;
}

// Searches depth first for an exact name. The return value is 1 whatever the outcome; the answer
// is in found, which is never set to false here, so the caller must clear it.
int CVMWareInfo::IsSnapshotExists(std::vector<VMInfoStructs::SSnapshot>& snapshots, const std::string& name,
                                  bool& found) {
    for (VMInfoStructs::SSnapshot& snap : snapshots) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, " Snapshot[%s][%s]", snap.strName.c_str(), snap.strMoref.c_str());
        if (snap.strName == name) {
            found = true;
            return 1;
        }
        IsSnapshotExists(snap.vecChildren, name, found);
        // Ends the walk at every level once a child has matched, so the remaining siblings are not
        // visited.
        if (found) return 1;
    }
    return 1;
}

// Works through the archive files of the context one by one. Missing snapshot information ends the
// run with 0, whereas a failed unmount is remembered and the remaining archive files are still
// tried.
int CVMWareInfo::AppAwareUnMount(MountCtx& ctx) {
    VMInfoStructs::SVMInfo proxy;
    if (!_ReadAppAwareProxy(ctx, kUnmountProxyMessage, proxy)) return 0;
    m_strMetadataFolder = ctx.m_strMetadataFolder;
    m_strSnapshotJobID = std::to_string(ctx.m_nSnapshotJobID);
    int result = 1;
    for (unsigned long id : ctx.m_vecArchiveFileIDs) {
        // The context carries the current id into _GetVOLSNAPInfo and UnmountSnap, and on return
        // it still holds the last id worked on.
        ctx.m_bSnapMount = true;
        ctx.m_nArchiveFileID = id;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "UnMounting the snap for AFile ID:[%ld]", static_cast<long>(id));
        if (!_GetVOLSNAPInfo(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_GetVOLSNAPInfo Failed");
            _VCB4EnsureError(ErrorCodes::kVolSnapInfo);
            return 0;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "OpSource[%d] for app aware unmount.", ctx.m_nOpSource);
        // A negative source is logged and not stored, so the snapshot information keeps the value
        // it had.
        if (ctx.m_nOpSource < 0)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Invalid OpSource[%d] for app aware unmount.", ctx.m_nOpSource);
        else
            m_volSnapInfo.setOpSource(ctx.m_nOpSource);
        // Also guards the front() below, which is undefined on an empty list.
        if (m_volSnapInfo.numOfSnap() == 0 || m_volSnapInfo.getVolumes().empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "No Snap found.Snap Count is Zero.");
            _VCB4EnsureError(ErrorCodes::kVolSnapInfo);
            return 0;
        }
        // Added with OR so that flags already set survive; it must be in place before UnmountSnap
        // is called.
        m_volSnapInfo.setSnapActionFlags(m_volSnapInfo.getSnapActionFlags() | kAppAwareUnmountFlag);
        const int status = m_volSnapInfo.getVolumes().front().getMountStatus();
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mount status %d", status);
        // Both ends belong to the range: 39 is skipped, 40 and 78 are unmounted. The first
        // volume's status decides for the archive file, and a skipped one does not turn the result
        // into a failure.
        if (status < kFirstMountedStatus || status > kLastMountedStatus) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "UnMountSnap call is skipped as the Mount status is not yet mounted.");
            continue;
        }
        if (!UnmountSnap(ctx)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "UnMountSnap failed");
            result = 0;
        }
    }
    return result;
}
