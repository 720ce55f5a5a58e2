// Changed-block tracking policy against the simulated vCenter's real
// tracking: enabling, resets that invalidate older change ids, the size
// records in the extra configuration and the per-disk checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// Unsigned 64-bit, so that products such as 2048 * GiB (2 to the power of 41) do not overflow an
// int.
const unsigned long long GiB = 1ULL << 30;

// Builds one key and value pair in the form in which ShouldResetCBT takes both its lists.
VMInfoStructs::SVMOptionValue Record(const std::string& key, const std::string& value) {
    VMInfoStructs::SVMOptionValue v;
    v.strKey = key;
    v.strValue = value;
    return v;
}
}  // namespace

// The result is in GiB and is the first class limit strictly above the size. One byte below 128
// GiB still gives 128, while exactly 128 GiB already gives 256.
TEST(VMWareInfoCBTPolicy, SizeClassesDoubleFrom128GiB) {
    const struct {
        unsigned long long size;
        unsigned int boundary;
    } cases[] = {{0, 128},         {127 * GiB, 128},  {128 * GiB - 1, 128}, {128 * GiB, 256}, {129 * GiB, 256},
                 {200 * GiB, 256}, {256 * GiB, 512},  {1024 * GiB, 2048},   {2048 * GiB, 4096}};
    for (const auto& c : cases) EXPECT_EQ(c.boundary, CVMWareInfo::ComputeDiskSizeCBTBoundary(c.size)) << c.size;
}

// ShouldResetCBT compares stored with current sizes by key and answers three things: whether to
// reset, whether to write the records again, and why. Growth from 127 to 129 GiB moves from class
// 128 to 256 and resets; 130 to 200 GiB stays in 256 and only rewrites.
TEST(VMWareInfoCBTPolicy, ResetOnlyWhenASizeClassIsCrossed) {
    CVMWareInfo obj;
    const std::string k0 = "scsi0:0.zxctkSize", k1 = "scsi0:1.zxctkSize";
    // The sizes are written as decimal byte counts. The hex row uses 0x1fc0000000, which is also
    // 127 GiB, so it has to count as unchanged.
    const std::string g127 = std::to_string(127 * GiB), g129 = std::to_string(129 * GiB),
                      g130 = std::to_string(130 * GiB), g200 = std::to_string(200 * GiB),
                      t2 = std::to_string(2048 * GiB);
    struct Case {
        const char* name;
        std::vector<VMInfoStructs::SVMOptionValue> stored, current;
        // The two are independent: a change inside a class rewrites the records without a reset.
        bool reset, rewrite;
        const char* reason;
        // The call may append to current. A stored record without a matching disk adds one entry,
        // so the removed-disk row grows from 1 to 2; so does the row with upper-case SCSI, whose
        // key matches nothing. An unrelated key such as other.key is not appended.
        size_t currentAfter;
    } cases[] = {
        {"crossed", {Record(k0, g127)}, {Record(k0, g129)}, true, true, "Disk Size Change", 1},
        {"same class", {Record(k0, g130)}, {Record(k0, g200)}, false, true, "", 1},
        {"unchanged", {Record(k0, g130)}, {Record(k0, g130)}, false, false, "", 1},
        {"hex stored", {Record(k0, "0x1fc0000000")}, {Record(k0, g127)}, false, false, "", 1},
        {"none stored, large disk", {Record("other.key", "1")}, {Record(k0, "1"), Record(k1, t2)}, true, true,
         "No CBT sizes are stored", 2},
        {"none stored, small disks", {}, {Record(k0, g127)}, false, true, "", 1},
        {"disk removed", {Record(k0, g130), Record(k1, g130)}, {Record(k0, g130)}, false, true, "", 2},
        {"disk added", {Record(k0, g130)}, {Record(k0, g130), Record(k1, "1")}, false, true, "", 2},
        {"keys compared with case", {Record("SCSI0:0.zxctkSize", g130)}, {Record(k0, g130)}, false, true, "", 2},
    };
    // Taken by non-const reference, because the call changes the row's current list in place.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool rewrite = false;
        std::string reason;
        EXPECT_EQ(c.reset, obj.ShouldResetCBT(c.current, c.stored, rewrite, reason));
        EXPECT_EQ(c.rewrite, rewrite);
        EXPECT_EQ(c.reason, reason);
        ASSERT_EQ(c.currentAfter, c.current.size());
    }
    // A removed disk's record goes back with an empty value, which clears it.
    std::vector<VMInfoStructs::SVMOptionValue> stored = {Record(k0, g130), Record(k1, g130)};
    std::vector<VMInfoStructs::SVMOptionValue> current = {Record(k0, g130)};
    bool rewrite = false;
    std::string reason;
    obj.ShouldResetCBT(current, stored, rewrite, reason);
    // The appended record comes after the disks still present, so with one disk left it is at
    // index 1.
    EXPECT_EQ(k1, current[1].strKey);
    EXPECT_EQ("", current[1].strValue);
}

// Works on the powered-off machine of the base fixture. Its record is read once up front, and
// tests that need other disk sizes change a copy of it, so the simulated disk itself keeps its
// size.
class VMWareInfoCBTTest : public VMWareInfoOpsTest {
protected:
    VMWareInfoCBTTest() {
        EXPECT_NE(0, obj->GetVMInfoForVM("vmOff", Guid("vmOff"), "", VM_PROP_ALL_VM, 0, rec));
        // Bus type, bus number and unit number make up the key, as in "scsi0:0.zxctkSize". It has
        // to match the key under which the object stores the size.
        key = rec.vecDisks.at(0).strBusType + std::to_string(rec.vecDisks[0].nBusNumber) + ":" +
              std::to_string(rec.vecDisks[0].nUnitNumber) + ".zxctkSize";
        disk = rec.vecDisks[0].strFileName;
    }
    // Reads the world directly and not through the object, so failures set up for the object's
    // calls do not disturb the check. A cleared record reads as an empty string.
    std::string Stored(const std::string& k) { return world->GetExtraConfig(VM("vmOff"), k); }
    std::string ChangeId() {
        std::string id;
        EXPECT_NE(0, obj->GetBridge()->GetChangeIdForDisk("vmOff", Guid("vmOff"), disk, "", id));
        return id;
    }
    // Asks for the changes since id and keeps only whether the server answered. A failure still
    // queued for QueryChangedDiskAreas would therefore look like an invalid id.
    bool ChangeIdValid(const std::string& id) {
        VMInfoStructs::SDiskChangeInfo out;
        return obj->GetBridge()->QueryChangedDiskAreas("vmOff", Guid("vmOff"), disk, id, 0, "", out) != 0;
    }
    // Checks the machine as well as the return value, since the call also answers true when
    // automatic reset is off and nothing was enabled. A failed ASSERT leaves only this helper, not
    // the calling test.
    void Enable() {
        ASSERT_TRUE(obj->SetChangedBlockTracking("vmOff", Guid("vmOff"), rec));
        ASSERT_TRUE(VM("vmOff").bChangeTracking);
    }

    ZXPlatformStore::ScopedOverrides settings;
    VMInfoStructs::SVMInfo rec;
    std::string key, disk;
};

TEST_F(VMWareInfoCBTTest, EnablingWritesTheSizeRecordsUnlessAutomaticResetIsOff) {
    settings.Set("VirtualServer", "bAutoResetCBT", 0LL);
    EXPECT_TRUE(obj->SetChangedBlockTracking("vmOff", Guid("vmOff"), rec));  // answers true, changes nothing
    EXPECT_FALSE(VM("vmOff").bChangeTracking);
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), rec));
    EXPECT_EQ("", Stored(key));

    settings.Set("VirtualServer", "bAutoResetCBT", 1LL);
    Enable();
    EXPECT_EQ(std::to_string(1 << 20), Stored(key));

    // Tracking is already on at this point. The refusal still shows, so the object sends the
    // request again and does not rely on the current state.
    world->FailCall("SetChangeTrackingEnabled", "denied", 1);
    EvLogCapture log;
    EXPECT_FALSE(obj->SetChangedBlockTracking("vmOff", Guid("vmOff"), rec));
    EXPECT_TRUE(log.Contains("Failed to enable change tracking on VM [vmOff] - denied"));
}

TEST_F(VMWareInfoCBTTest, GrowthAcrossASizeClassResetsAndInvalidatesOlderChangeIds) {
    Enable();
    // Taken before any resize, this id shows afterwards whether tracking ran on or was started
    // anew.
    const std::string before = ChangeId();
    ASSERT_TRUE(ChangeIdValid(before));

    // Within the class: the record is rewritten, tracking stays.
    VMInfoStructs::SVMInfo grown = rec;
    // The stored size is 1 << 20 and the new one 100 GiB, both in class 128, so only the record
    // changes.
    grown.vecDisks[0].llMaxSize = 100 * GiB;
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), grown));
    EXPECT_EQ(std::to_string(100 * GiB), Stored(key));
    EXPECT_TRUE(ChangeIdValid(before));

    // Across it: reset, the old change id fails, no snapshot stays behind.
    grown.vecDisks[0].llMaxSize = 129 * GiB;
    // The last call stored 100 GiB, class 128, and 129 GiB falls into class 256. That crossing is
    // what the logged reason names.
    EvLogCapture log;
    EXPECT_TRUE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), grown));
    EXPECT_TRUE(log.Contains("Reason:[Disk Size Change]"));
    EXPECT_EQ(std::to_string(129 * GiB), Stored(key));
    EXPECT_TRUE(VM("vmOff").bChangeTracking);
    EXPECT_FALSE(ChangeIdValid(before));
    // Tracking is on again after the reset, so an id fetched now has to answer although the older
    // one does not.
    EXPECT_TRUE(ChangeIdValid(ChangeId()));
    EXPECT_TRUE(VM("vmOff").snapshots.empty());
}

TEST_F(VMWareInfoCBTTest, UnreadableRecordsDecideNothingAndRemovedDisksAreCleared) {
    Enable();
    const std::string id = ChangeId();
    world->SetExtraConfig(VM("vmOff"), key, "");
    VMInfoStructs::SVMInfo large = rec;
    large.vecDisks[0].llMaxSize = 2048 * GiB;  // would reset with no records stored

    // A read that fails must not be taken for a machine without records. With 2048 GiB and no
    // records the policy would reset, so the unchanged record and the valid id prove that nothing
    // was decided.
    world->FailCall("GetVMInfoForVM", "timed out", 1);
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), large));
    EXPECT_EQ("", Stored(key));
    EXPECT_TRUE(ChangeIdValid(id));

    world->SetExtraConfig(VM("vmOff"), key, std::to_string(1 << 20));
    // No disk of the record sits on unit 9, so this entry stands for a removed disk. It is cleared
    // by writing an empty value, without a reset.
    world->SetExtraConfig(VM("vmOff"), "scsi0:9.zxctkSize", "4096");
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), rec));
    EXPECT_EQ("", Stored("scsi0:9.zxctkSize"));
    EXPECT_EQ(std::to_string(1 << 20), Stored(key));
}

TEST_F(VMWareInfoCBTTest, UnchangedSizeRecordsAreNotWrittenAgainBesideOtherEntries) {
    Enable();
    // An entry that is not a size record must not count as a difference between the stored and the
    // current sizes.
    world->SetExtraConfig(VM("vmOff"), "tools.syncTime", "TRUE");
    // Enabling is done by now, so the count below covers only the check that follows.
    world->Control().ClearCalls();
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), rec));
    EXPECT_EQ(0, world->CallCount("SetConfigValues"));
    // A disk added since: written again.
    VMInfoStructs::SVMInfo more = rec;
    more.vecDisks.push_back(rec.vecDisks[0]);
    // Another unit number gives the copied disk its own key; otherwise both entries would share
    // one record.
    more.vecDisks.back().nUnitNumber = 5;
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForDiskExpansionBug("vmOff", Guid("vmOff"), more));
    // The count was 0 before and has not been cleared since, so this is exactly one write for the
    // added disk.
    EXPECT_EQ(1, world->CallCount("SetConfigValues"));
}

TEST_F(VMWareInfoCBTTest, AFailedResetStepLeavesTrackingOnAndNamesALeftoverSnapshot) {
    Enable();
    world->FailCall("CreateBackupSnapshot", "no space", 1);
    EvLogCapture log;
    EXPECT_FALSE(obj->ResetChangedBlockTracking("vmOff", Guid("vmOff")));
    EXPECT_TRUE(log.Contains("Failed to create snapshot on VM [vmOff]"));
    EXPECT_TRUE(VM("vmOff").bChangeTracking);

    // This time the snapshot is created and only its removal fails. The reset reports failure, yet
    // tracking must be on afterwards and the log has to name the snapshot that remains.
    world->FailCall("RemoveSnapshot", "locked", 1);
    EXPECT_FALSE(obj->ResetChangedBlockTracking("vmOff", Guid("vmOff")));
    EXPECT_TRUE(VM("vmOff").bChangeTracking);
    // Has to hold before the first element is read for the log check.
    ASSERT_EQ(1u, VM("vmOff").snapshots.size());
    EXPECT_TRUE(log.Contains("Snapshot [" + VM("vmOff").snapshots[0].strMoref + "] of VM [vmOff] is left behind"));

    // Too old a hardware version: nothing is touched.
    VM("vmOff").strHardwareVersion = "vmx-06";
    // The attempts above may have disabled tracking themselves, so the count starts again at 0.
    world->Control().ClearCalls();
    EXPECT_FALSE(obj->ResetChangedBlockTracking("vmOff", Guid("vmOff")));
    EXPECT_EQ(0, world->CallCount("SetChangeTrackingDisabled"));

    // Clears the old code, so the 1 checked below can only come from the lookup of the machine
    // that does not exist.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    EXPECT_FALSE(obj->ResetChangedBlockTracking("gone", ""));
    EXPECT_EQ(1, Code());
}

TEST_F(VMWareInfoCBTTest, AllocatedBlockFailureResetsOnlyWhenTheJobAllowsIt) {
    Enable();
    MountCtx ctx;
    ctx.m_strVMName = "vmOff";
    ctx.m_strVMGuid = Guid("vmOff");
    // Level 2 makes the job an incremental, for which the reset is refused until
    // bAutoResetCBTForIncr is set. The same context then succeeds, and the older id stops
    // answering.
    ctx.m_nBackupLevel = 2;
    const std::string id = ChangeId();
    EXPECT_FALSE(obj->AutoResetChangedBlockTracking_ForAllocatedBlockTrackingFailure(ctx));  // incremental
    EXPECT_TRUE(ChangeIdValid(id));
    settings.Set("VirtualServer", "bAutoResetCBTForIncr", 1LL);
    EXPECT_TRUE(obj->AutoResetChangedBlockTracking_ForAllocatedBlockTrackingFailure(ctx));
    EXPECT_FALSE(ChangeIdValid(id));
}

TEST_F(VMWareInfoCBTTest, HostWorkAroundDisablesTrackingOnAffectedBuilds) {
    const struct {
        // The version decides which builds count. For 600 the change lies between 3620759 and
        // 3620760; 650 is affected even at build 1, and 550 is not even at 9999999.
        int version;
        const char* build;
        bool stays;
    } cases[] = {{600, "6.0.0 build-3620759", true},
                 {600, "6.0.0 build-3620760", false},
                 {650, "6.5.0 build-1", false},
                 {550, "5.5.0 build-9999999", true}};
    for (const auto& c : cases) {
        // Tracking may have been switched off by the previous row, so it is enabled again before
        // each call.
        Enable();
        // The answer is true whether or not tracking was disabled, so the effect is read from the
        // machine.
        EXPECT_TRUE(obj->WorkAroundCTKError("vmOff", Guid("vmOff"), c.build, c.version));
        EXPECT_EQ(c.stays, VM("vmOff").bChangeTracking) << c.build;
    }
}

TEST_F(VMWareInfoCBTTest, PerDiskCheckReadsTheFirstSectorOnlyWhenItIsNotAllocated) {
    Enable();
    MountCtx ctx;
    // The per-disk check gets the machine through the centric name and GUID, so these are filled
    // here and not m_strVMName.
    ctx.m_strCentricVMName = "vmOff";
    ctx.m_strCentricVMGuid = Guid("vmOff");
    std::string snap;
    ASSERT_NE(0, obj->GetBridge()->CreateBackupSnapshot("vmOff", Guid("vmOff"), false, false, snap));
    // All three are outputs and are reused by the later calls, so each call has to set them itself
    // and not rely on what it finds.
    bool allocatedFailed = true, changedFailed = true, firstSector = true;

    // Nothing allocated: sector 0 must be read, and an unreadable one counts
    // as data, so the mount asks for a reset.
    EXPECT_FALSE(obj->_VerifyChangeTrackingForDisk(ctx, "Hard disk 1", disk, snap, allocatedFailed, changedFailed,
                                                   firstSector));
    // The allocated query counts as failed because sector 0 could not be shown to be empty, while
    // the changed query did answer.
    EXPECT_TRUE(allocatedFailed);
    EXPECT_TRUE(firstSector);
    EXPECT_FALSE(changedFailed);
    ASSERT_NE(0, obj->GetBridge()->RemoveSnapshot("vmOff", Guid("vmOff"), snap));

    // Data at offset 0: the first extent starts there, no sector read.
    std::string error;
    const char data[512] = {'x'};
    // Written before the next snapshot is taken, so the snapshot contains the data and its first
    // allocated extent begins at offset 0.
    ASSERT_TRUE(world->WriteGuestDisk(VM("vmOff"), 0, 0, data, sizeof(data), error)) << error;
    ASSERT_NE(0, obj->GetBridge()->CreateBackupSnapshot("vmOff", Guid("vmOff"), false, false, snap));
    EvLogCapture log;
    EXPECT_TRUE(obj->_VerifyChangeTrackingForDisk(ctx, "Hard disk 1", disk, snap, allocatedFailed, changedFailed,
                                                  firstSector));
    EXPECT_FALSE(allocatedFailed || changedFailed || firstSector);
    EXPECT_FALSE(log.Contains("First sector of"));

    // Both queries refused by the host.
    world->FailCall("QueryChangedDiskAreas", "busy", 2);
    // Two failures are queued, one for the allocated and one for the changed query. Neither gives
    // an extent list to judge, so the first sector is not read and its flag has to go back to
    // false.
    EXPECT_FALSE(obj->_VerifyChangeTrackingForDisk(ctx, "Hard disk 1", disk, snap, allocatedFailed, changedFailed,
                                                   firstSector));
    EXPECT_TRUE(allocatedFailed && changedFailed);
    EXPECT_FALSE(firstSector);
}
