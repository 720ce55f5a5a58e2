// Restore disk names and added disks: every restored disk gets a path in the
// machine that receives it that collides with no other disk, and disks are
// added to a machine after a free-space check against the cached datastore
// records.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/FormatUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
const int kInstanceVCloud = 103;
// The first call counts as an attempt, so eleven attempts have ten pauses between them: 10 x 15000
// ms, or 150 seconds of waiting on top of the calls themselves. Without the retry flag the first
// failure is final.
const int kAddDiskAttempts = 11;
const unsigned long kAddDiskRetryMs = 15000;
const unsigned int kProvisioningThin = 2;
const unsigned int kProvisioningEagerZeroed = 3;
const unsigned int kDiskTypeVcb4 = 18;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The number between the last "_" and the ".vmdk" after it; a text that is
// no number, or one beyond the range of int, counts as 0.
int UniqueNumberOf(const std::string& name) {
    const size_t underscore = name.rfind('_');
    if (underscore == std::string::npos) return 0;
    // The search starts at the last underscore, so "vm_2_7.vmdk" gives 7, and a ".vmdk" in front
    // of that underscore is ignored. In "vm_3-flat.vmdk" the text between is "3-flat", which is no
    // number and gives 0.
    const size_t dot = name.find(".vmdk", underscore);
    if (dot == std::string::npos) return 0;
    const std::string digits = name.substr(underscore + 1, dot - underscore - 1);
    // strtoull would accept a sign, leading blanks or digits followed by other text, so anything
    // but plain digits is turned away before it.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    // strtoull sets errno on overflow but does not clear it on success; a leftover ERANGE from an
    // earlier call would turn a good number into 0.
    errno = 0;
    const unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value > static_cast<unsigned long long>(INT_MAX)) return 0;
    return static_cast<int>(value);
}

// Gives back free space that an add took from the cached record.
void ReturnFreespaceToDSCache(const std::string& datastore, UINT64 bytes) {
    ZxCriticalSectionLock lock(&CVMWareInfo::c_dsInfoCacheLock);
    auto it = CVMWareInfo::c_dsInfoCache.find(datastore);
    if (it != CVMWareInfo::c_dsInfoCache.end()) it->second.llFreeSpace += bytes;
}
}  // namespace

// Reads one name per disk, the assigned restore name before the backup name before the current
// file name, so a repeated run also counts the numbers handed out earlier. Disks named "a_3.vmdk"
// and "b_7.vmdk" give 7; with no numbered name the result is 0.
int CVMWareInfo::GetHighestVMDKUniqueNumber(const std::vector<VMInfoStructs::SDisk>& disks) {
    int highest = 0;
    for (const auto& disk : disks) {
        if (disk.nBackingKind != 1) continue;
        std::string name = disk.strBackupFileName.empty() ? disk.strFileName : disk.strBackupFileName;
        if (!disk.strRestoreFileName.empty()) name = disk.strRestoreFileName;
        const int number = UniqueNumberOf(name);
        if (number > highest) highest = number;
    }
    return highest;
}

// Goes through the disks in order, and usedNames grows with each path given out, so later disks
// and the caller's next use of the set see it. After a false return the disks ahead of the failing
// one keep their new names.
bool CVMWareInfo::GenerateUniqueDiskNameForRestore(std::set<std::string>& usedNames, const RestoreCtx& ctx,
                                                   const std::string& folder, const std::string& oldVMName,
                                                   const std::string& configFile, int lowestNumber) {
    int number = GetHighestVMDKUniqueNumber(ctx.m_vecDisks);
    // The argument can raise the starting point but not lower it: with 4 as the highest number on
    // the disks and 10 passed in, the first collision gets 11.
    if (lowestNumber > number) number = lowestNumber;

    std::string baseName = configFile;
    const size_t dot = configFile.rfind('.');
    if (dot != std::string::npos) baseName = configFile.substr(0, dot);
    if (baseName.empty() || dot == 0) baseName = ctx.m_strVMName;

    std::set<std::string> madeNow;
    for (auto& disk : ctx.m_vecDisks) {
        if (disk.nBackingKind != 1) continue;
        std::string source = disk.eDiskType == static_cast<DiskType_t>(kDiskTypeVcb4)
                                 ? disk.strBackupFileName
                                 : StripVCBMounterProxyName(disk.strBackupFileName.c_str()).str();
        if (source.empty()) {
            source = "[" + disk.strDatastoreName + "] " + ctx.m_strVMName + "/" + ctx.m_strVMName + ".vmdk";
            disk.strBackupFileName = source;
        }
        // A repeated run starts from the names an earlier run assigned and
        // only has to avoid what it makes itself.
        const bool assigned = !disk.strRestoreFileName.empty();
        // A caller that passes the earlier run's set again would otherwise see an assigned disk
        // collide with its own entry in it.
        const std::set<std::string>& taken = assigned ? madeNow : usedNames;
        std::string targetFolder = folder;
        std::string datastore = disk.strDatastoreName;
        CWqString made;
        if (assigned) {
            GenerateNewVMDKName(disk.strRestoreFileName.c_str(), "", baseName.c_str(), datastore.c_str(),
                                targetFolder.c_str(), made);
        } else {
            // An in-place restore under the old name keeps the disk in the folder its backup path
            // names, even if that is not the config file's folder. If the path cannot be parsed,
            // the folder passed in stays.
            if (ctx.m_bInPlace && oldVMName == baseName) {
                CWqString ds, sourceFolder, file;
                if (VMwareUtils::ParseVMFileName(source.c_str(), ds, sourceFolder, file))
                    targetFolder = sourceFolder.str();
            }
            if (static_cast<int>(m_eInstanceType) == kInstanceVCloud) datastore = ctx.m_strDestDatastore;
            GenerateNewVMDKName(source.c_str(), oldVMName.c_str(), baseName.c_str(), datastore.c_str(),
                                targetFolder.c_str(), made);
        }
        std::string path = made.str();
        if (taken.count(path)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected VMDK file name collision on [%s]", path.c_str());
            // One counter serves the whole list, so with 2 as the starting number two collisions
            // get 3 and 4. A disk gets one new number; if that path is taken too, the method fails
            // rather than searching on.
            ++number;
            path = ChangeVMDKUniqueNumber(path.c_str(), number, ctx.m_strVMName.c_str()).str();
            if (path.empty() || taken.count(path)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to resolve duplicate disk name [%s] for VM [%s] Guid = [%s]",
                                made.c_str(), ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
                SetLastVMError(Code(ErrorCodes::kDuplicateFileNames));
                return false;
            }
        }
        // The first assigned name stays fixed as the base for repeated runs, while strFileName
        // takes the path of this run, which is the one AddDiskToVMForRestore hands to the bridge.
        if (!assigned) disk.strRestoreFileName = path;
        disk.strFileName = path;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] will be created as [%s]", disk.strBackupFileName.c_str(),
                        path.c_str());
        usedNames.insert(path);
        madeNow.insert(path);
    }
    return true;
}

bool CVMWareInfo::AddDiskToVMForRestore(const RestoreCtx& ctx, const VMInfoStructs::SDisk& disk, bool toProxyVM,
                                        bool retry) {
    const bool thin = disk.nProvisioningType == kProvisioningThin;
    const bool eagerZeroed = disk.nProvisioningType == kProvisioningEagerZeroed;
    const char* options = thin ? "Thin" : (eagerZeroed ? "EagerZero" : "");
    const std::string& vmName = toProxyVM ? ctx.m_strProxyVMName : ctx.m_strVMName;
    const std::string& vmGuid = toProxyVM ? ctx.m_strProxyVMGuid : ctx.m_strNewVMGuid;
    const bool overwrite = retry ? false : ctx.m_bOverwrite;
    // The disk is created with its full size, but the datastore record is charged with the current
    // size: a 100 GB disk holding 20 GB takes 20 GB.
    const UINT64 capacity = disk.llMaxSize;
    const UINT64 used = disk.llCurrSize;

    // Check and take the space in one step for every object of the process.
    // The lock is not held over the add's bridge calls and the pauses
    // between its attempts, so other users of the cache never wait on them.
    // What was taken from the cache; no more than it had.
    UINT64 taken = 0;
    VMInfoStructs::SDatastoreInfo ds;
    if (GetDSInfoForDSFromCache(disk.strDatastoreName, ctx.m_strDestHost, ds)) {
        ZxCriticalSectionLock lock(&c_dsInfoCacheLock);
        auto it = c_dsInfoCache.find(disk.strDatastoreName);
        // The free space is read again under the lock, since another add may have taken some after
        // ds was filled.
        const UINT64 free = it != c_dsInfoCache.end() ? it->second.llFreeSpace : ds.llFreeSpace;
        if (thin && used > free) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] has [%s] bytes remaining; [%s] needed for disk [%s]",
                            disk.strDatastoreName.c_str(), IntToCommaString(free).c_str(),
                            IntToCommaString(used).c_str(), disk.strFileName.c_str());
            SetLastVMError(Code(ErrorCodes::kAddDisks), "Insufficient space on datastore " + disk.strDatastoreName);
            return false;
        }
        RemoveFreespaceFromDSCache(disk.strDatastoreName, used);
        // With 50 GB used and 30 GB free, 30 is noted, so a failed add gives back 30 and does not
        // add space that was not there before.
        taken = std::min(used, free);
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get Datastore Info for [%s]", disk.strDatastoreName.c_str());
    }

    if (disk.strIndexName.empty())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding Disk [%s] to VM [%s] size [%s] options [%s]",
                        disk.strFileName.c_str(), vmName.c_str(), IntToCommaString(capacity).c_str(), options);
    else
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding Disk [%s] to VM [%s] as [%s] size [%s] options [%s]",
                        disk.strIndexName.c_str(), vmName.c_str(), disk.strFileName.c_str(),
                        IntToCommaString(capacity).c_str(), options);

    for (int attempt = 1;; ++attempt) {
        if (m_pBridge->AddDiskToVM(vmName, vmGuid, disk.strFileName, static_cast<long long>(capacity), thin,
                                   eagerZeroed, retry, overwrite, false))
            return true;
        if (!retry || attempt >= kAddDiskAttempts) break;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Retrying adding Disk [%s] to VM [%s]", disk.strFileName.c_str(),
                        vmName.c_str());
        ZxEnv::SleepMs(kAddDiskRetryMs);
    }
    const std::string reason = m_pBridge->GetLastErrorString();
    // The disk was not made: its space is free again for later checks.
    if (taken) ReturnFreespaceToDSCache(disk.strDatastoreName, taken);
    SetLastVMError(Code(ErrorCodes::kAddDisks), reason);
    return false;
}
