// Restore disk names and added disks: unique target paths for the restored
// disks, and disks added to a machine against the cached free space.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// Sizes in the disk tests are whole multiples of this, so the expected free space can be worked
// out by plain subtraction.
constexpr UINT64 kMiB = 1024 * 1024;

// Sets neither the target path nor the assigned name, so a naming test starts from the backup name
// and datastore alone. Tests that need a target fill it in afterwards.
VMInfoStructs::SDisk Entry(const std::string& backupName, const std::string& datastore) {
    VMInfoStructs::SDisk disk;
    disk.eDiskType = static_cast<DiskType_t>(18);
    disk.strBackupFileName = backupName;
    disk.strDatastoreName = datastore;
    return disk;
}

// The datastore cache is static state of CVMWareInfo and outlives a single test. It is cleared on
// the way in and on the way out, so free space left by one test cannot decide whether a disk is
// refused in another.
class RestoreDisksTest : public VMWareInfoOpsTest {
protected:
    RestoreDisksTest() { CVMWareInfo::ClearDSCacheForTest(); }
    ~RestoreDisksTest() override { CVMWareInfo::ClearDSCacheForTest(); }

    // Replaces the whole cache entry, so calling it again for the same datastore resets the free
    // space. The retry table relies on that at the start of each row.
    void CacheFree(const std::string& datastore, UINT64 free) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = datastore;
        ds.llFreeSpace = free;
        CVMWareInfo::c_dsInfoCache[datastore] = ds;
    }
    // A restore into vmOff.
    RestoreCtx IntoVmOff() {
        RestoreCtx ctx;
        ctx.m_strVMName = "vmOff";
        ctx.m_strNewVMGuid = Guid("vmOff");
        return ctx;
    }
    // A disk to add at that path, of that capacity, used size and provisioning.
    static VMInfoStructs::SDisk ToAdd(const std::string& path, const std::string& datastore, UINT64 capacity,
                                      UINT64 used, unsigned int provisioning) {
        // The target path is given directly, so an add can be tested without a naming run before
        // it.
        VMInfoStructs::SDisk disk = Entry("[ds1] src/src.vmdk", datastore);
        disk.strFileName = path;
        disk.llMaxSize = capacity;
        disk.llCurrSize = used;
        disk.nProvisioningType = provisioning;
        return disk;
    }
    // The index operator inserts an empty entry for an unknown datastore, so use this only for one
    // that was cached first. A test for absence has to use find instead.
    UINT64 CachedFree(const std::string& datastore) { return CVMWareInfo::c_dsInfoCache[datastore].llFreeSpace; }
    // Keeps the order of the disks, so a comparison also shows which disk received which path.
    std::vector<std::string> Targets(const RestoreCtx& ctx) {
        std::vector<std::string> out;
        for (const auto& d : ctx.m_vecDisks) out.push_back(d.strFileName);
        return out;
    }
};
}  // namespace

TEST_F(RestoreDisksTest, HighestNumberInUse) {
    struct Row {
        const char* backup;
        const char* target;
        const char* assigned;
        unsigned int kind;
        int highest;
    };
    // The number is what stands between the underscore and the extension, and 0 means there is
    // none. 2147483647 still fits a 32-bit int and counts, while 2147483648 does not and gives 0
    // instead of a wrapped value.
    const Row rows[] = {
        {"[ds1] a/a_12.vmdk", "", "", 1, 12},
        {"", "[ds1] a/a_7.vmdk", "", 1, 7},
        {"[ds1] a/a_3.vmdk", "", "[ds1] b/b_9.vmdk", 1, 9},  // an assigned name wins
        {"[ds1] a/a_x.vmdk", "", "", 1, 0},
        {"[ds1] a/a_.vmdk", "", "", 1, 0},
        {"[ds1] a/a_99999999999999999999.vmdk", "", "", 1, 0},  // beyond int: no number
        {"[ds1] a/a_2147483648.vmdk", "", "", 1, 0},
        {"[ds1] a/a_2147483647.vmdk", "", "", 1, 2147483647},
        {"[ds1] a/a_40.vmdk", "", "", 2, 0},  // not a disk the job handles
        {"[ds1] a/a.vmdk", "", "", 1, 0},
    };
    for (const Row& row : rows) {
        VMInfoStructs::SDisk disk = Entry(row.backup, "ds1");
        disk.strFileName = row.target;
        disk.strRestoreFileName = row.assigned;
        disk.nBackingKind = row.kind;
        // The list holds a single disk, so no other disk's number can hide the row's own result.
        EXPECT_EQ(row.highest, obj->GetHighestVMDKUniqueNumber({disk})) << row.backup;
    }
    // As text a_2 sorts after a_12, so the answer 12 shows that numbers are compared by value.
    // Neither entry sets nBackingKind, so a disk with the default kind has to count as well.
    EXPECT_EQ(12, obj->GetHighestVMDKUniqueNumber({Entry("[ds1] a/a_2.vmdk", "ds1"), Entry("[ds1] a/a_12.vmdk", "ds1")}));
}

TEST_F(RestoreDisksTest, CollidingNamesGetTheNumberAfterTheHighestInUse) {
    RestoreCtx ctx;
    ctx.m_strVMName = "new";
    // The first three backups come from different datastores but all map to new/new.vmdk on ds1.
    // The fourth brings the highest number, 4. The first disk takes the plain name, the next two
    // get 4 + 1 = 5 and then 6, and the fourth keeps its own number as new_4.
    ctx.m_vecDisks = {Entry("[dsA] src/src.vmdk", "ds1"), Entry("[dsB] src/src.vmdk", "ds1"),
                      Entry("[dsC] src/src.vmdk", "ds1"), Entry("[ds1] src/src_4.vmdk", "ds1")};
    std::set<std::string> used;
    ASSERT_TRUE(obj->GenerateUniqueDiskNameForRestore(used, ctx, "new", "src", "new.vmx"));
    const std::vector<std::string> expected = {"[ds1] new/new.vmdk", "[ds1] new/new_5.vmdk", "[ds1] new/new_6.vmdk",
                                               "[ds1] new/new_4.vmdk"};
    EXPECT_EQ(expected, Targets(ctx));
    // The caller's set must end up with exactly the paths handed out, since it is what later names
    // are checked against.
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()), used);
    // The path is also stored as the assigned name, which is what lets the second run below
    // recognise its own earlier choice instead of numbering again.
    for (const auto& d : ctx.m_vecDisks) EXPECT_EQ(d.strFileName, d.strRestoreFileName);

    // A repeated run over the assigned names gives the same paths, whatever
    // the caller's set already holds.
    ASSERT_TRUE(obj->GenerateUniqueDiskNameForRestore(used, ctx, "new", "src", "new.vmx"));
    EXPECT_EQ(expected, Targets(ctx));
}

TEST_F(RestoreDisksTest, NamingRulesForEmptyNamesFoldersAndUnresolvableCollisions) {
    // No backup name: the datastore, the machine's name twice.
    RestoreCtx ctx;
    ctx.m_strVMName = "vmX";
    ctx.m_vecDisks = {Entry("", "ds2")};
    std::set<std::string> used;
    ASSERT_TRUE(obj->GenerateUniqueDiskNameForRestore(used, ctx, "vmX", "", "vmX.vmx"));
    // The missing backup name is filled in too, not just the target path.
    EXPECT_EQ("[ds2] vmX/vmX.vmdk", ctx.m_vecDisks[0].strBackupFileName);
    EXPECT_EQ("[ds2] vmX/vmX.vmdk", ctx.m_vecDisks[0].strFileName);

    // A configuration name without a base falls back to the machine's name;
    // an in-place restore of the same machine keeps the disk's own folder.
    RestoreCtx inPlace;
    inPlace.m_strVMName = "src";
    inPlace.m_bInPlace = true;
    // The folder differs from the machine's name, so a path built from the name would show up as
    // src/src_1.vmdk.
    inPlace.m_vecDisks = {Entry("[ds1] elsewhere/src_1.vmdk", "ds1")};
    // The set still holds the path from the previous case and would otherwise take part in this
    // one.
    used.clear();
    ASSERT_TRUE(obj->GenerateUniqueDiskNameForRestore(used, inPlace, "src", "src", ".vmx"));
    EXPECT_EQ("[ds1] elsewhere/src_1.vmdk", inPlace.m_vecDisks[0].strFileName);

    // The renumbered name is taken too: error 9.
    RestoreCtx clash;
    clash.m_strVMName = "new";
    clash.m_vecDisks = {Entry("[ds1] src/src.vmdk", "ds1")};
    // The disk carries no number, so the highest in use is 0 and the one retry is new_1. The names
    // in the set are not searched for a higher number, so occupying these two paths is enough to
    // make the call fail.
    used = {"[ds1] new/new.vmdk", "[ds1] new/new_1.vmdk"};
    EXPECT_FALSE(obj->GenerateUniqueDiskNameForRestore(used, clash, "new", "src", "new.vmx"));
    EXPECT_EQ(9, Code());
}

TEST_F(RestoreDisksTest, AThinDiskBeyondTheCachedFreeSpaceIsRefusedWithoutAsking) {
    CacheFree("ds1", 4 * kMiB);
    RestoreCtx ctx = IntoVmOff();
    // Both the 5 MiB used and the 64 MiB capacity exceed the 4 MiB cached.
    VMInfoStructs::SDisk disk = ToAdd("[ds1] vmOff/vmOff_1.vmdk", "ds1", 64 * kMiB, 5 * kMiB, 2);
    // Forget calls made so far, so that the zero expected below speaks for this add alone.
    world->Control().ClearCalls();
    EXPECT_FALSE(obj->AddDiskToVMForRestore(ctx, disk, false, false));
    EXPECT_EQ(24, Code());
    EXPECT_EQ("Insufficient space on datastore ds1", obj->GetLastVMErrorDetails());
    EXPECT_EQ(0, world->CallCount("AddDiskToVM"));
    // A refusal happens before any space is taken, so the cached figure must not move.
    EXPECT_EQ(4 * kMiB, CachedFree("ds1"));
}

TEST_F(RestoreDisksTest, AnAddedDiskIsOnTheMachineAndItsSpaceLeavesTheCache) {
    CacheFree("ds1", 100 * kMiB);
    RestoreCtx ctx;
    // The context names two machines: vmOn is the one being restored and vmOff is its proxy. With
    // the third argument true the disk has to land on the proxy.
    ctx.m_strVMName = "vmOn";
    ctx.m_strProxyVMName = "vmOff";
    ctx.m_strProxyVMGuid = Guid("vmOff");
    // Eager-zeroed: checked like thick, never refused.
    VMInfoStructs::SDisk disk = ToAdd("[ds1] vmOff/vmOff_1.vmdk", "ds1", 2 * kMiB, 30 * kMiB, 3);
    ASSERT_TRUE(obj->AddDiskToVMForRestore(ctx, disk, true, false)) << obj->GetLastVMErrorDetails();
    // 100 - 30 = 70: the used size is subtracted, not the 2 MiB capacity.
    EXPECT_EQ(70 * kMiB, CachedFree("ds1"));
    ASSERT_EQ(2u, VM("vmOff").disks.size());
    EXPECT_EQ(disk.strFileName, VM("vmOff").disks.back().strFile);
    EXPECT_EQ(static_cast<long long>(2 * kMiB), VM("vmOff").disks.back().llCapacity);
    EXPECT_TRUE(world->DatastoreFileExists(disk.strFileName));
    // The restored machine keeps its single disk, so the add did not reach both machines.
    EXPECT_EQ(1u, VM("vmOn").disks.size());
}

TEST_F(RestoreDisksTest, FailedAddsRetryWhenAskedAndGiveTheSpaceBack) {
    struct Row {
        const char* what;
        bool retry;
        int failures;  // -1: every attempt
        bool added;
        int calls;
        unsigned long sleptMs;
    };
    // The last attempt is the eleventh: one call plus ten retries with a 15 second wait before
    // each, hence ten waits. With two failures the third call passes after two waits.
    const Row rows[] = {
        {"no retry", false, 1, false, 1, 0},
        {"retry until the last attempt", true, -1, false, 11, 10 * 15000UL},
        {"retry that passes", true, 2, true, 3, 2 * 15000UL},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Waits run on a simulated clock, so the 150 seconds of the second row are counted without
        // being spent. A new clock per row starts the total at zero.
        ZxEnv::FakeTime clock;
        CacheFree("ds1", 100 * kMiB);
        RestoreCtx ctx = IntoVmOff();
        // The counter gives each row its own path, so no row depends on a file another row may
        // have created.
        VMInfoStructs::SDisk disk =
            ToAdd("[ds1] vmOff/added_" + std::to_string(++n) + ".vmdk", "ds1", kMiB, 10 * kMiB, 2);
        world->Control().ClearCalls();
        world->FailCall("AddDiskToVM", "Device busy", row.failures);
        EXPECT_EQ(row.added, obj->AddDiskToVMForRestore(ctx, disk, false, row.retry));
        // A failure count of -1 has no end, so it must be lifted before the next row runs.
        world->ClearFailures();
        EXPECT_EQ(row.calls, world->CallCount("AddDiskToVM"));
        EXPECT_EQ(row.sleptMs, clock.TotalSleptMs());
        // The 10 MiB are taken once however many attempts are made: 90 remain after a success, and
        // a failure brings the figure back to 100.
        EXPECT_EQ(row.added ? 90 * kMiB : 100 * kMiB, CachedFree("ds1"));
        if (!row.added) {
            EXPECT_EQ(24, Code());
            EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("Device busy"));
        }
    }
}

TEST_F(RestoreDisksTest, ADatastoreMissingFromTheCacheStillGetsTheDisk) {
    RestoreCtx ctx = IntoVmOff();
    // The path lies on ds2 while the datastore field names one that is not cached, so the cache
    // lookup misses but the add itself can succeed.
    VMInfoStructs::SDisk disk = ToAdd("[ds2] vmOff/vmOff_1.vmdk", "nosuchds", kMiB, 0, 0);
    EXPECT_TRUE(obj->AddDiskToVMForRestore(ctx, disk, false, false));
    // Looked up with find because indexing would create the very entry whose absence is checked.
    // Accounting for the disk must not create one either.
    EXPECT_TRUE(CVMWareInfo::c_dsInfoCache.find("nosuchds") == CVMWareInfo::c_dsInfoCache.end());
}

TEST_F(RestoreDisksTest, AFailedThickAddGivesBackNoMoreThanItTook) {
    CacheFree("ds1", 5 * kMiB);
    RestoreCtx ctx = IntoVmOff();
    // A thick disk is not refused for lack of cached space, yet only 5 of its 10 MiB can be taken
    // from an unsigned figure without wrapping below zero. Giving back the full 10 would leave the
    // cache at more than it started with.
    VMInfoStructs::SDisk disk = ToAdd("[ds1] vmOff/thick.vmdk", "ds1", kMiB, 10 * kMiB, 0);
    world->FailCall("AddDiskToVM", "Device busy", 1);
    EXPECT_FALSE(obj->AddDiskToVMForRestore(ctx, disk, false, false));
    EXPECT_EQ(5 * kMiB, CachedFree("ds1"));
}
