// Other shared services of the base class: snapshot engines, mount folders
// on the proxy, the power-off wait, the LVM metadata daemon check, the
// proxy's own identity, folder copies into a guest, index-name checks, disk
// usage and the network rules of a restore.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "frame/VMInfo.h"
#include "platform/base/FXString.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/CWqPath.h"
#include "platform/file/FXFile.h"
#include "platform/process/ZxProcess.h"
#include "platform/vmdetect/ZXVMDetect.h"

namespace {

// Pause between two readings of a machine's power state.
const unsigned long kPowerOffPollMs = 2000;

}  // namespace

// Compares with fixed engine numbers, so a new engine of this kind is unknown here until its
// number is added.
bool CVMInfo::isVVolSnap(int engine) { return engine == 58 || engine == 59; }

bool CVMInfo::IsVMCentricSnapEngine(int engine) { return engine == 66 || engine == 77; }

// Empties the mount folder by removing it and, if create is set, makes it anew. With create false
// it serves as plain cleanup and answers 1 once the path has been accepted. A null path is treated
// as an empty string.
int CVMInfo::_PrepareMountPathDirectory(const char* path, bool create) {
    const std::string folder = path ? path : "";
    // This test has to stay ahead of the recursive removal below: it is the only thing here that
    // keeps a wrong path from having its whole tree deleted.
    if (!IsRemovableMountPath(folder)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Refusing to prepare mount path [%s]", folder.c_str());
        return 0;
    }
    // Gone already is fine; links inside are removed, not followed.
    CWqDirectory::Remove(folder, true, false);
    if (!create) return 1;
    CWqError err = CWqDirectory::Create(folder, true);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create mount path %s, %s", folder.c_str(),
                        err.AsString().c_str());
        return 0;
    }
    return 1;
}

// Polls until the power state is 0, refreshing the caller's record with each reading, so
// afterwards vm holds the last state read. Returns false on a failed query, on a timeout and on a
// cancelled job.
bool CVMInfo::WaitForPowerOff(VMInfoStructs::SVMInfo& vm, int seconds) {
    static const char* const kSig = "virtual bool CVMInfo::WaitForPowerOff(VMInfoStructs::SVMInfo&, int)";
    const time_t start = ZxEnv::Now();
    bool logged = false;
    for (;;) {
        // Copies are needed because the query below writes into vm while it still uses the name
        // and guid. References to the fields of vm could change in the middle of that call.
        const std::string name = vm.strVMName;
        const std::string guid = vm.strVMGuid;
        if (GetVMInfoForVM(name, guid, std::string(), 0, 0, vm) == 0) {
            m_evDebug.Error(kSig, "GetVMInfoForVM Failed for VM [%s]", name.c_str());
            return false;
        }
        const bool off = vm.nPowerState == 0;
        if (!off && !logged) {
            // Logged once per wait, not once per reading.
            m_evDebug.Debug(kSig, "Waiting for VM [%s] to power off", vm.strVMName.c_str());
            logged = true;
        }
        // The comparison is strict and happens only after a reading. With a limit of 10 seconds
        // and quick queries, the reading at 10 seconds is still within the limit and the one at
        // about 12 is past it.
        if (ZxEnv::Now() - start > static_cast<time_t>(seconds)) {
            m_evDebug.Error(kSig, "Timeout waiting for VM [%s] to power off", vm.strVMName.c_str());
            SetLastVMErrorDetails("Timeout waiting for VM to power off");
            return false;
        }
        if (off) return true;
        // Paced readings, so the server is not asked in a tight loop, and a
        // cancelled job stops waiting.
        if (IsJobCancelled()) {
            m_evDebug.Error(kSig, "Job cancelled while waiting for VM [%s] to power off", vm.strVMName.c_str());
            SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kJobCancelled));
            return false;
        }
        WQSLEEP_InTeRnAl(kPowerOffPollMs, "VMInfo", __LINE__);
    }
}

// True means that no sign of the daemon was found, or that the check is switched off by
// configuration. It looks at the LVM configuration first and then at the running processes, since
// a daemon can run although the configuration no longer enables it.
bool CVMInfo::CheckLVMetaDDisabled() {
    static const char* const kSig = "bool CVMInfo::CheckLVMetaDDisabled()";
    // Preset to 1 so the check is on by default; only a value of 0 skips it.
    unsigned int check = 1;
    ZXPlatformInfo().getNumber("VirtualServer", "bCheckLvmetad", &check);
    if (check == 0) {
        m_evDebug.Debug(kSig, "Skipping check for lvmetad");
        return true;
    }
    // Constant pipelines: no outside text reaches the shell.
    std::string out;
    std::string err;
    // The shell returns the status of the last command in the pipeline, so a nonzero code can
    // simply mean that grep found no such line. That is why it is logged and the process check
    // still follows.
    int rc = ZxProcess::system({"/bin/sh", "-c", "lvm dumpconfig | grep use_lvmetad"}, out, err, 0, true);
    if (rc != 0)
        m_evDebug.DebugLvl(2, kSig, "Failed to get LVM config. Rc %d. Out : %s, Err: %s", rc, out.c_str(),
                           err.c_str());
    // Looks for the exact text without spaces around the equals sign.
    if (out.find("use_lvmetad=1") != std::string::npos) {
        m_evDebug.DebugLvl(-1, kSig, "use_lvmetad is enabled in LVM config.");
        return false;
    }
    // Both buffers are emptied so the second command's log line cannot show text of the first.
    out.clear();
    err.clear();
    // The last grep drops the lines of the search itself, including the shell whose command line
    // holds the whole pipeline. It returns 0 only if some line is left, so code 0 means that the
    // daemon is running.
    rc = ZxProcess::system({"/bin/sh", "-c", "ps -ef | grep lvmetad | grep -v grep"}, out, err, 0, true);
    if (rc == 0) {
        m_evDebug.DebugLvl(-1, kSig, "lvmetad was found running on this system.");
        return false;
    }
    m_evDebug.DebugLvl(2, kSig, "lvmetad grep o/p RC : %d, out : %s, err : %s", rc, out.c_str(), err.c_str());
    return true;
}

// The second value of the detection call goes into a scratch string and is dropped; the caller
// gets the other four.
bool CVMInfo::getBiosInfo(std::string& text1, std::string& serial, std::string& uuid, std::string& text4) {
    std::string scratch;
    return ZXVMDetect::GetBiosInfo(text1, scratch, serial, uuid, text4);
}

int CVMInfo::GetLocalVMInfo(VMInfoStructs::SVMInfo& vm, UINT64, int) {
    std::string text1, serial, uuid, text4;
    // On failure the record is left untouched, and the answer is 1, the reverse of most methods
    // here.
    if (!getBiosInfo(text1, serial, uuid, text4)) {
        m_evDebug.Debug("virtual int CVMInfo::GetLocalVMInfo(VMInfoStructs::SVMInfo&, UINT64, int)",
                        "Failed to get BiosInfo");
        return 1;
    }
    // This slot answers 0 for success.
    vm.strVMGuid = uuid;
    // The BIOS UUID serves as both the machine's guid and its BIOS id, because it is the only
    // identity read here.
    vm.strBiosUuid = uuid;
    return 0;
}

// Copies a folder tree depth first, calling itself for each subfolder. It stops at the first
// failure and returns 0, leaving in the guest whatever was copied up to then.
int CVMInfo::CopyDirectoryToGuest(const GuestCtx& ctx, const std::string& local, const std::string& guest,
                                  bool flag) {
    static const char* const kSig =
        "virtual int CVMInfo::CopyDirectoryToGuest(const GuestCtx&, const string&, const string&, bool)";
    // The guest folder is made before the local one is read, so files have a place to go and an
    // empty local folder still appears in the guest.
    if (CreateGuestFolder(ctx, guest) == 0) {
        m_evDebug.Error(kSig, "Failed to create guest dir[%s]", guest.c_str());
        return 0;
    }
    CWqDirectory dir;
    if (dir.Open(local, "*", true).IsError()) {
        m_evDebug.Error(kSig, "Failed to open folder path [%s]", local.c_str());
        return 0;
    }
    for (;;) {
        SWqDirEntry entry;
        bool end = false;
        if (dir.GetEntry(entry, end).IsError()) {
            m_evDebug.Error(kSig, "Failed to open folder path [%s]", local.c_str());
            return 0;
        }
        if (end) break;
        const std::string name = entry.strName.str();
        // Following these two entries would make the recursion enter the same folder or its parent
        // without end.
        if (name == "." || name == "..") continue;
        const std::string localPath = CWqPath::Append(local, name);
        const std::string guestPath = CWqPath::Append(guest, name);
        struct stat info;
        // lstat reports on a link itself and not on its target. With stat, a link to a folder
        // would look like a folder and pass the type test below.
        if (TempFsUTF::lstat_utf(localPath.c_str(), &info) != 0) {
            // Saved at once, because the logging that follows may change errno.
            const int e = errno;
            m_evDebug.Error(kSig, "Failed to check path[%s] is a directory. Error[%d:%s]", localPath.c_str(), e,
                            strerror(e));
            return 0;
        }
        // Regular files and folders only: a link may loop or lead out of the
        // folder, and reading a FIFO, socket or device would block or never end.
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            m_evDebug.DebugLvl(2, kSig, "Skipping [%s]: not a regular file or folder", localPath.c_str());
            continue;
        }
        const int copied = S_ISDIR(info.st_mode) ? CopyDirectoryToGuest(ctx, localPath, guestPath, flag)
                                                 : CopyFileToGuest(ctx, localPath, guestPath, flag);
        if (copied == 0) {
            m_evDebug.Error(kSig, "Failed to copy file from [%s] to guest VM[%s]", localPath.c_str(),
                            guestPath.c_str());
            return 0;
        }
    }
    return 1;
}

// One set covers the disks of all mounts, so a name used by two different machines is found as
// well as one used twice in the same machine. The set's order decides equality: names that
// __less_nocase_cmp does not tell apart count as the same.
int CVMInfo::_ValidateIndexName(const std::vector<VMInfoStructs::SMountInfoFull>& mounts) {
    std::set<std::string, __less_nocase_cmp> seen;
    for (const VMInfoStructs::SMountInfoFull& mount : mounts) {
        for (const VMInfoStructs::SDisk& disk : mount.vecDisks) {
            // Disks without an index name are skipped; otherwise the second unnamed disk would be
            // reported as a duplicate.
            if (disk.strIndexName.empty()) continue;
            if (!seen.insert(disk.strIndexName).second) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Multiple disks found using the same index name [%s]",
                                disk.strIndexName.c_str());
                SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kDuplicateFileNames));
                return 0;
            }
        }
    }
    return 1;
}

// Adds the current size of each disk and of its direct child disks: a disk of 10 with children of
// 2 and 3 gives 15. The total starts at 0, so the caller's earlier value is lost, and a machine
// without disks gives 0 with the answer 1.
int CVMInfo::_GetVMDiskUsage(const VMInfoStructs::SVMInfo& vm, UINT64& bytes) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    bytes = 0;
    for (const VMInfoStructs::SDisk& disk : vm.vecDisks) {
        bytes += disk.llCurrSize;
        for (const VMInfoStructs::SChildDisk& child : disk.vecChildDisks) bytes += child.llCurrSize;
    }
    return 1;
}

void CVMInfo::_ApplyReconfigNetworkRules(const RestoreCtx& ctx,
                                         const std::vector<VMInfoStructs::SVMNetworkCard>& cards,
                                         std::vector<VMInfoStructs::SVMNetworkCard>& result) {
    static const char* const kSig =
        "void CVMInfo::_ApplyReconfigNetworkRules(const RestoreCtx&, "
        "const std::vector<VMInfoStructs::SVMNetworkCard>&, std::vector<VMInfoStructs::SVMNetworkCard>&)";
    for (const VMInfoStructs::SVMNetworkCard& card : cards) {
        VMInfoStructs::SVMNetworkCard copy = card;
        // The id takes precedence and the name is used only when the id is empty. For a card with
        // id "net-7" and name "LAN", a rule stored under "LAN" is not consulted.
        const std::string& key = card.strNetworkId.empty() ? card.strNetworkName : card.strNetworkId;
        auto rule = ctx.m_mapNetworkRules.find(key);
        // The "*" rule is a fallback tried only after the exact key, so a specific rule wins over
        // it.
        if (rule == ctx.m_mapNetworkRules.end()) rule = ctx.m_mapNetworkRules.find("*");
        if (rule != ctx.m_mapNetworkRules.end()) {
            m_evDebug.DebugLvl(2, kSig,
                               "Found matching network reconfig rule. Updating network from [%s][%s] to [%s] for "
                               "adapter [%s]",
                               card.strNetworkName.c_str(), key.c_str(), rule->second.c_str(), card.strLabel.c_str());
            copy.strNetworkName = rule->second;
        } else {
            m_evDebug.DebugLvl(2, kSig,
                               "No matching network reconfig rule is present. Skipping reconfigure network for "
                               "adapter [%s]",
                               card.strLabel.c_str());
        }
        // Set for every card, with or without a matching rule, so a restored adapter does not keep
        // a disconnected setting.
        copy.bConnectAtPowerOn = true;
        // Cards are appended in their original order and result is not cleared first, so entries
        // already in it remain.
        result.push_back(copy);
    }
}
