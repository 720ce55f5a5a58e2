// Changed-block tracking policy: whether a machine's tracking can be trusted
// for an incremental backup, its repair (enable, reset), the per-disk size
// records that force a reset when a disk grows across a size class, and the
// per-disk checks of the tracking answers.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/FormatUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "disk/VMDiskInfo.h"
#include "vmware/VMWareInfo.h"

namespace {
const char kSection[] = "VirtualServer";
// Ends the per-disk size keys. ShouldResetCBT recognises size records by this text alone, so after
// a change the records already stored would no longer be found.
const char kSizeKeySuffix[] = ".zxctkSize";
const int kMinVersionForReset = 7;
// Must stay equal to the first boundary of ComputeDiskSizeCBTBoundary, which shifts by the same 37
// bits.
const unsigned long long kLargeDisk = 1ULL << 37;  // 128 GiB
const int kCTKFixedVersion = 600;
const int kCTKFixedBuild = 3620759;

unsigned int Setting(const char* key, unsigned int defaultValue) {
    return ZXPlatformInfo().getNumber(kSection, key, defaultValue);
}

// Base 0 takes the notation from the text: decimal as GenerateCBTConfig writes it, hexadecimal
// after 0x, octal after a leading 0. An empty value or text that does not start with a number
// gives 0.
long long StoredSize(const std::string& value) { return std::strtoll(value.c_str(), nullptr, 0); }
}  // namespace

// The general switch is on by default and overrules the second one. Backup level 2 also needs
// bAutoResetCBTForIncr, which is off by default, so with neither key set level 2 gets false and
// other levels get true.
bool CVMWareInfo::IsAutoResetCBTEnabled(unsigned int backupLevel) {
    if (Setting("bAutoResetCBT", 1) == 0) return false;
    if (backupLevel == 2 && Setting("bAutoResetCBTForIncr", 0) == 0) return false;
    return true;
}

// Appends to the vector without clearing it. A disk with bus type scsi, bus 0, unit 1 and size
// 1000 gives the key scsi0:1.zxctkSize with the value 1000. The key names the slot and not the
// disk file, so sizes are later compared slot by slot.
void CVMWareInfo::GenerateCBTConfig(const VMInfoStructs::SVMInfo& vm,
                                    std::vector<VMInfoStructs::SVMOptionValue>& records) {
    for (const auto& disk : vm.vecDisks) {
        if (disk.nDeviceKind != 1 || disk.strBusType.empty()) continue;
        VMInfoStructs::SVMOptionValue record;
        record.strKey = disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber) +
                        kSizeKeySuffix;
        record.strValue = std::to_string(static_cast<long long>(disk.llMaxSize));
        records.push_back(record);
    }
}

// Gives the exclusive upper limit, in GiB, of the disk's size class. The shift counts whole units
// of 128 GiB, and each bit of that count doubles the limit: 100 GiB counts 0 and gives 128, 128
// GiB counts 1 and gives 256, 300 GiB counts 2, which takes two bits, and gives 512.
unsigned int CVMWareInfo::ComputeDiskSizeCBTBoundary(unsigned long long size) {
    unsigned long long classes = size >> 37;
    unsigned int bits = 0;
    while (classes) {
        ++bits;
        classes >>= 1;
    }
    return 128u << bits;
}

// Returns whether tracking must be reset and sets rewrite when the stored records no longer fit
// the disks. It never sets rewrite to false and fills reason only for a reset, so the caller
// initialises both. It may also add entries to current, which the caller then writes back.
bool CVMWareInfo::ShouldResetCBT(std::vector<VMInfoStructs::SVMOptionValue>& current,
                                 std::vector<VMInfoStructs::SVMOptionValue>& stored, bool& rewrite,
                                 std::string& reason) {
    bool reset = false;
    size_t counted = 0;
    for (const auto& record : stored) {
        if (record.strKey.find(kSizeKeySuffix) == std::string::npos) continue;
        // Records of removed disks are counted too. They also get an entry in current, which keeps
        // the two numbers comparable at the end.
        ++counted;
        long long storedSize = StoredSize(record.strValue);
        // Looked up afresh for each stored record, because the push_back below can invalidate
        // iterators into current.
        auto match = current.end();
        for (auto it = current.begin(); it != current.end(); ++it) {
            if (it->strKey == record.strKey) {
                match = it;
                break;
            }
        }
        if (match == current.end()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] was removed", record.strKey.c_str());
            VMInfoStructs::SVMOptionValue cleared = record;
            cleared.strValue.clear();  // writing it removes the key
            current.push_back(cleared);
            rewrite = true;
            continue;
        }
        long long currentSize = StoredSize(match->strValue);
        if (currentSize == storedSize) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected a Size change on disk [%s] from [%s] to [%s]",
                        record.strKey.c_str(), IntToCommaString(storedSize).c_str(),
                        IntToCommaString(currentSize).c_str());
        rewrite = true;
        // A change within one class only refreshes the record: 130 GiB to 200 GiB gives 256 both
        // times. From 100 GiB to 130 GiB the limits are 128 and 256, which asks for a reset.
        // Shrinking across a boundary does the same, since only inequality is tested.
        unsigned int before = ComputeDiskSizeCBTBoundary(static_cast<unsigned long long>(storedSize));
        unsigned int after = ComputeDiskSizeCBTBoundary(static_cast<unsigned long long>(currentSize));
        if (before != after) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk size change has crossed a CBT boundary [%d] to [%d]",
                            static_cast<int>(before), static_cast<int>(after));
            reset = true;
            reason = "Disk Size Change";
        }
    }
    // Without stored sizes, past growth cannot be ruled out for a disk of 128 GiB or more, so one
    // such disk is enough for a reset. Smaller disks are still in the lowest class, and for them
    // the sizes are merely recorded.
    if (counted == 0) {
        rewrite = true;
        for (const auto& record : current) {
            if (static_cast<unsigned long long>(StoredSize(record.strValue)) >= kLargeDisk) {
                reset = true;
                reason = "No CBT sizes are stored";
                break;
            }
        }
    }
    // Only the size records count: the extra configuration holds others.
    if (!reset && current.size() != counted) rewrite = true;
    return reset;
}

// Zero and negative sizes both fail, and the first bad disk ends the check. An empty list passes.
bool CVMWareInfo::AreDisksValidForCBT(const std::vector<VMInfoStructs::SDisk>& disks) {
    for (const auto& d : disks) {
        if (static_cast<long long>(d.llMaxSize) < 1) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Disk: [%s] has an invalid size: [%lld]", d.strFileName.c_str(),
                            static_cast<long long>(d.llMaxSize));
            return false;
        }
    }
    return true;
}

// Copies the whole extra configuration and leaves it to ShouldResetCBT to pick out the size
// records. On failure stored is not touched, and the false result keeps "could not read" apart
// from "nothing stored".
bool CVMWareInfo::_ReadStoredCBTConfig(const std::string& vmName, const std::string& vmGuid,
                                       std::vector<VMInfoStructs::SVMOptionValue>& stored) {
    // The machine record carries its whole extra configuration.
    VMInfoStructs::SVMInfo vm;
    if (!m_pBridge->GetVMInfoForVM(vmName, vmGuid, std::string(), 0, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read the extra configuration of VM [%s] - %s",
                        vmName.c_str(), m_pBridge->GetLastErrorString().c_str());
        return false;
    }
    stored = vm.vecExtraConfig;
    return true;
}

// Returns true only after a completed reset. False can mean switched off, nothing to compare,
// unreadable records, no reset needed or a failed reset; only the last sets resetFailed, which may
// be null. The sizes in vm are taken as the current ones, while the stored ones are read through
// the bridge.
bool CVMWareInfo::AutoResetChangedBlockTracking_ForDiskExpansionBug(const std::string& vmName,
                                                                    const std::string& vmGuid,
                                                                    const VMInfoStructs::SVMInfo& vm,
                                                                    bool* resetFailed) {
    if (resetFailed) *resetFailed = false;
    // Level 0 leaves only the general switch in force, so the extra condition for level 2 does not
    // apply here.
    if (!IsAutoResetCBTEnabled(0)) return false;
    std::vector<VMInfoStructs::SVMOptionValue> current;
    GenerateCBTConfig(vm, current);
    if (current.empty()) return false;
    // Unread records would look like none stored and force a needless
    // reset and full backup: decide nothing until they can be read.
    std::vector<VMInfoStructs::SVMOptionValue> stored;
    if (!_ReadStoredCBTConfig(vmName, vmGuid, stored)) return false;

    bool rewrite = false;
    std::string reason;
    bool reset = false;
    if (ShouldResetCBT(current, stored, rewrite, reason)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Resetting Changed Block Tracking and performing full backup for VM [%s] Reason:[%s]",
                        vmName.c_str(), reason.c_str());
        if (!ResetChangedBlockTracking(vmName, vmGuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to auto reset Changed Block Tracking on VM [%s]",
                            vmName.c_str());
            // Leaving before the write keeps the old records in place, so the next run finds the
            // same size change and tries the reset again.
            if (resetFailed) *resetFailed = true;
            return false;
        }
        reset = true;
    }
    // Comes after the reset so that new sizes are recorded only once tracking has been restarted
    // for them. The list includes the cleared entries that delete the keys of removed disks.
    if (reset || rewrite) m_pBridge->SetConfigValues(vmName, vmGuid, current);
    return reset;
}

// Resets without comparing sizes, because the caller has already seen the tracking answers fail.
// The backup level matters here: level 2 is refused unless its own setting allows it. No size
// records are written.
bool CVMWareInfo::AutoResetChangedBlockTracking_ForAllocatedBlockTrackingFailure(const MountCtx& ctx) {
    if (!IsAutoResetCBTEnabled(ctx.m_nBackupLevel)) return false;
    if (!ResetChangedBlockTracking(ctx.m_strVMName, ctx.m_strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to auto reset Changed Block Tracking on VM [%s]",
                        ctx.m_strVMName.c_str());
        return false;
    }
    return true;
}

bool CVMWareInfo::SetChangedBlockTracking(const std::string& vmName, const std::string& vmGuid,
                                          const VMInfoStructs::SVMInfo& vm) {
    // With automatic resets off the operator manages tracking; the answer
    // stays true as callers expect.
    if (Setting("bAutoResetCBT", 1) == 0) return true;
    // Built from vm before tracking is enabled but written only after that succeeds. They are the
    // baseline against which ShouldResetCBT later detects growth.
    std::vector<VMInfoStructs::SVMOptionValue> records;
    GenerateCBTConfig(vm, records);
    if (!m_pBridge->SetChangeTrackingEnabled(vmName, vmGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to enable change tracking on VM [%s] - %s", vmName.c_str(),
                        m_pBridge->GetLastErrorString().c_str());
        return false;
    }
    m_pBridge->SetConfigValues(vmName, vmGuid, records);
    return true;
}

// Restarts tracking by switching it off, creating and removing a snapshot, and switching it on
// again. True means that each of these steps succeeded. Change IDs obtained before a reset no
// longer serve as a base for an incremental backup.
bool CVMWareInfo::ResetChangedBlockTracking(const std::string& vmName, const std::string& vmGuid) {
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(vmName, vmGuid, std::string(), 0, 0, vm)) {
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kVMNotFound));
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] Not found!!", vmName.c_str());
        return false;
    }
    int version = DecodeVMVersion(vm.strHardwareVersion);
    // Checked before anything is altered, so a machine below hardware version 7 keeps its tracking
    // as it was.
    if (version < kMinVersionForReset) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Name:[%s] GUID:[%s] version [%d] is too low for resetting CBT",
                        vmName.c_str(), vmGuid.c_str(), version);
        return false;
    }
    if (!m_pBridge->SetChangeTrackingDisabled(vmName, vmGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to disable change tracking on VM [%s]", vmName.c_str());
        return false;
    }
    // From here a failure must not leave the machine untracked.
    std::string snapMoref;
    bool ok = true;
    // On a running machine a tracking change takes effect when the machine is briefly stunned, as
    // it is for a snapshot. The snapshot therefore belongs between disabling and enabling; without
    // it the old tracking data could stay in use.
    if (!m_pBridge->CreateBackupSnapshot(vmName, vmGuid, false, false, snapMoref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create snapshot on VM [%s]", vmName.c_str());
        ok = false;
    } else if (!m_pBridge->RemoveSnapshot(vmName, vmGuid, snapMoref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove snapshot on VM [%s]", vmName.c_str());
        m_evDebug.Error(__PRETTY_FUNCTION__, "Snapshot [%s] of VM [%s] is left behind and must be removed",
                        snapMoref.c_str(), vmName.c_str());
        ok = false;
    }
    // Reached after a snapshot failure as well. In that case tracking is switched on again, but ok
    // stays false and the caller learns that the reset was incomplete.
    if (!m_pBridge->SetChangeTrackingEnabled(vmName, vmGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to enable change tracking on VM [%s]", vmName.c_str());
        return false;
    }
    return ok;
}

// Runs both queries even if the first fails, so each flag reports its own check.
// firstSectorHasData is set only together with allocatedCheckFailed and tells the caller why that
// check failed.
bool CVMWareInfo::_VerifyChangeTrackingForDisk(const MountCtx& ctx, const std::string& diskLabel,
                                               const std::string& disk, const std::string& snapshot,
                                               bool& allocatedCheckFailed, bool& changedCheckFailed,
                                               bool& firstSectorHasData) {
    allocatedCheckFailed = false;
    changedCheckFailed = false;
    firstSectorHasData = false;
    const std::string& vmName = ctx.m_strCentricVMName;
    const std::string& vmGuid = ctx.m_strCentricVMGuid;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Verifying Change tracking on Disk [%s]", diskLabel.c_str());
    std::string changeId;
    if (!m_pBridge->GetChangeIdForDisk(vmName, vmGuid, disk, snapshot, changeId)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Received empty Change ID for disk");
        // Drops anything the failed call may have left in the string. The changed-area query below
        // then has the same arguments as the allocated-area query.
        changeId.clear();
    }

    VMInfoStructs::SDiskChangeInfo allocated;
    if (!m_pBridge->QueryChangedDiskAreas(vmName, vmGuid, disk, std::string(), 0, snapshot, allocated)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Failed to query allocated disk areas");
        allocatedCheckFailed = true;
    } else if (allocated.llLength == 0) {
        // A total length of 0 means the answer is unusable. An empty disk looks different: it has
        // a length but no extents, and is handled in the next branch.
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Received empty allocated disk extents");
        allocatedCheckFailed = true;
    } else {
        const auto& extents = allocated.vecExtents;
        if (extents.size() == 1 && extents[0].llLength == allocated.llLength)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "   ** Entire disk is allocated");
        if (extents.empty()) m_evDebug.Debug(__PRETTY_FUNCTION__, "   ** Entire disk is empty");
        // If the first extent starts at 1048576, for example, or there is none, tracking claims
        // that the disk's start was never written. Reading that sector tests the claim, since data
        // found there proves that the allocated list is incomplete.
        if (extents.empty() || extents[0].llStart != 0) {
            if (!_VerifyFirstSectorEmpty(ctx, disk)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "First sector of [%s] is not allocated, but valid data was detected",
                                disk.c_str());
                allocatedCheckFailed = true;
                firstSectorHasData = true;
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "First sector of [%s] is not allocated, and is empty",
                                disk.c_str());
            }
        }
    }

    VMInfoStructs::SDiskChangeInfo changed;
    if (!m_pBridge->QueryChangedDiskAreas(vmName, vmGuid, disk, changeId, 0, snapshot, changed)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Failed to query changed disk areas");
        changedCheckFailed = true;
    } else if (changed.llLength == 0) {
        // Only a zero length fails. A real length with no extents passes, because it means that
        // nothing has changed.
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Received empty changed disk extents");
        changedCheckFailed = true;
    }
    return !allocatedCheckFailed && !changedCheckFailed;
}

// Unlike _VerifyChangeTrackingForDisk, this works through a disk handle, takes the change ID from
// the caller and returns a single verdict. The allocated areas are queried for the log only; the
// verdict rests on the handle and, unless the level is 1, on the changed areas.
bool CVMWareInfo::_VerifyChangeTrackingForDiskForProxyless(const MountCtx& ctx, const std::string& disk,
                                                           const std::string& changeId, long long diskSize) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Verifying Change tracking on Disk [%s]", disk.c_str());
    VmdkHandle handle;
    if (!GetVmdkHandle(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, disk, handle)) return false;

    VMInfoStructs::SDiskChangeInfo allocated;
    if (!GetVmdkExtents(handle, std::string(), 0, allocated)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Failed to query allocated disk areas");
    } else if (allocated.llLength == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Received empty allocated disk extents");
    } else {
        const auto& extents = allocated.vecExtents;
        if (extents.size() == 1 && extents[0].llLength == allocated.llLength)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "   ** Entire disk is allocated");
        if (extents.empty()) m_evDebug.Debug(__PRETTY_FUNCTION__, "   ** Entire disk is empty");
    }
    // At level 1 the changed areas play no part, so the check ends before changeId is used.
    if (ctx.m_nBackupLevel == 1) return true;

    VMInfoStructs::SDiskChangeInfo changed;
    if (!GetVmdkExtents(handle, changeId, 0, changed)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Failed to query changed disk areas");
        return false;
    }
    if (changed.llLength == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "   Received empty changed disk extents");
        return false;
    }
    // The answer must cover the whole disk: a length of 90 for a disk of 100 is rejected, while
    // 100 or more passes. A diskSize of 0 or less switches this comparison off.
    if (diskSize > 0 && static_cast<long long>(changed.llLength) < diskSize) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Invalid diskChangeInfo size [%lld] for disk [%s]",
                        static_cast<long long>(changed.llLength), disk.c_str());
        return false;
    }
    return true;
}

bool CVMWareInfo::WorkAroundCTKError(const std::string& vmName, const std::string& vmGuid,
                                     const std::string& hostBuildText, int hostVersion) {
    int build = ConvertHostBuild(hostBuildText);
    // Version decides first and build second, both strictly: 601 passes with any build, 600 passes
    // from build 3620760 on, and 600 with build 3620759 does not.
    if (hostVersion > kCTKFixedVersion || (hostVersion == kCTKFixedVersion && build > kCTKFixedBuild)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disabling CBT on VM [%s] because host version is %s", vmName.c_str(),
                        hostBuildText.c_str());
        m_pBridge->SetChangeTrackingDisabled(vmName, vmGuid);
    }
    return true;
}

// A missing m_pDiskInfo gives false as well, which _VerifyChangeTrackingForDisk treats as data in
// the first sector.
bool CVMWareInfo::_VerifyFirstSectorEmpty(const MountCtx& ctx, const std::string& disk) {
    // Unreadable counts as data: the caller then asks for a reset.
    // The disk is open under the mounted machine, which may not be the one
    // the agent named.
    return m_pDiskInfo && m_pDiskInfo->VerifySectorEmpty(ctx.m_strCentricVMName, ctx.m_strCentricVMGuid, disk, 0);
}
